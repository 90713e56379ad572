// The HTTP client of backend calls: IPv4 only, no proxy, with either the system roots or (for
// "self-ca" entries) exactly the product's CA pool as trusted roots.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "entry/ca_pool.hpp"
#include "net/http_client.hpp"

namespace tavro::entry {

using net::CurlCategory;
using net::HttpRequest;
using net::HttpResponse;

class HTTPClient {
  public:
    std::chrono::milliseconds timeout{15000};
    std::chrono::milliseconds connectTimeout{30000};
    // Null: the system's trusted roots. Otherwise only these certificates are trusted.
    std::shared_ptr<const CaPool> roots;
    std::string userAgent;  // empty: none unless a header names one

    // One exchange. The error of a failed transfer holds "<method> <url>: " and curl's
    // description with its code in CurlCategory(); "response body too large" past kMaxBody.
    // A stop request ends the exchange with a cancellation error.
    Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop = {}) const;

    static constexpr size_t kMaxBody = 32 * 1024 * 1024;
};

}  // namespace tavro::entry
