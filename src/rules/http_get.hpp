// Outbound HTTP GET for rule lists and the GeoIP database: an ordinary connection of the host
// (not through the tunnel), IPv4 only, http and https only, redirects followed.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavro::rules {

struct HttpGetOptions {
    std::chrono::seconds total{30};    // whole exchange, body included
    std::chrono::seconds connect{30};
    std::chrono::seconds keepAlive{30};
    // Judged once the status is known, before any body byte reaches the sink: false stops the
    // transfer and HttpGet returns the status without an error.
    std::function<bool(long status)> acceptStatus;
    // A stop request abandons the transfer with an error (the service is shutting down).
    std::stop_token stop;
};

// Streams the body into `sink` (false aborts) and returns the final status code. Transport
// failures are errors; any status is returned for the caller to judge.
Result<long> HttpGet(const std::string& url, const HttpGetOptions& options,
                     const std::function<bool(std::string_view)>& sink);

}  // namespace tavro::rules
