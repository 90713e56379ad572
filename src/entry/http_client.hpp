// The HTTP client of backend calls: libcurl, IPv4 only, no proxy, with either the system roots
// or (for "self-ca" entries) exactly the product's CA pool as trusted roots.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "entry/ca_pool.hpp"

namespace tavro::entry {

// Transport failures carry the libcurl result code in this category, so callers can classify
// them without parsing text.
const std::error_category& CurlCategory();

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;                                          // empty: no body
};

struct HttpResponse {
    long status = 0;
    std::string statusText;  // reason phrase of the status line
    std::string body;
};

class HTTPClient {
  public:
    std::chrono::milliseconds timeout{15000};
    std::chrono::milliseconds connectTimeout{30000};
    // Null: the system's trusted roots. Otherwise only these certificates are trusted.
    std::shared_ptr<const CaPool> roots;
    std::string userAgent;  // empty: none unless a header names one

    // One exchange. The error of a failed transfer holds curl's description and its code in
    // CurlCategory(); "response body too large" past kMaxBody.
    Result<HttpResponse> Do(const HttpRequest& request) const;

    static constexpr size_t kMaxBody = 32 * 1024 * 1024;
};

}  // namespace tavro::entry
