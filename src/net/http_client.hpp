// The one HTTP client of the service, over libcurl: every outbound HTTP exchange (backend API,
// entry discovery, rule lists, GeoIP database, public address lookup, error reports) goes
// through Perform, each caller choosing its limits. Every exchange can be cancelled through a
// stop token, so shutdown never waits for a slow download.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"

typedef struct x509_store_st X509_STORE;

namespace tavro::net {

// Transport failures carry the libcurl result code in this category, so callers can classify
// them without parsing text.
const std::error_category& CurlCategory();

// Failures that are the client's own rather than libcurl's.
enum class HttpErrc {
    kBodyTooLarge = 1,  // "response body too large"
    kCancelled,         // "request cancelled"
    kDirectBind,        // the socket could not be bound to the physical interface
};
const std::error_category& HttpCategory();
std::error_code make_error_code(HttpErrc e);

// Keeps connections open between exchanges, so a series of requests to one server (a speed
// test's pings, its repeated downloads) pays for TCP and TLS once. Used by one exchange at a
// time: libcurl's shared connection cache is not safe for concurrent transfers.
class ConnectionCache {
  public:
    ConnectionCache();
    ~ConnectionCache();
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;
    void* handle() const { return share_; }  // the CURLSH

  private:
    void* share_ = nullptr;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order; an empty value sends the header with no value.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // empty: no body
};

struct HttpResponse {
    long status = 0;
    std::string statusText;  // reason phrase of the final status line
    std::string body;        // empty when the body went to a sink
};

struct HttpOptions {
    std::chrono::milliseconds total{0};    // whole exchange, body included; 0: no limit
    std::chrono::milliseconds connect{0};  // TCP plus TLS handshake; 0: libcurl's default
    std::chrono::seconds keepAlive{0};     // TCP keep-alive idle time and interval; 0: off
    bool ipv4Only = false;
    bool noProxy = false;  // ignore the proxy environment variables
    // Schemes allowed for the URL and for every redirect: a setting or server must never
    // turn a download into a read of a local file or another protocol.
    std::string schemes = "http,https";
    long maxRedirects = 10;  // 0: redirects are not followed
    std::size_t maxBody = 0;  // bytes; 0: no cap. Past it: HttpErrc::kBodyTooLarge
    // Unset: the system's trusted roots. Otherwise a new store whose certificates are the only
    // trusted roots (the client owns the returned store).
    std::function<X509_STORE*()> trustStore;
    std::string userAgent;  // empty: none unless a header names one
    // Bind each connection to the physical interface the way direct dials are bound, so the
    // exchange leaves outside the tunnel.
    bool direct = false;
    // Reuse and keep connections there instead of one connection per exchange.
    ConnectionCache* connections = nullptr;
    // Bytes libcurl reads from the socket per call; 0: libcurl's default (16 KiB). Larger
    // buffers cost fewer calls on fast links.
    long bufferSize = 0;
    // Called as bytes move, with the totals of this exchange so far; false aborts it.
    std::function<bool(std::uint64_t downloaded, std::uint64_t uploaded)> progress;
    // A stop request ends an exchange in flight at once with HttpErrc::kCancelled; so does the
    // process's own stop (runtime::Stopping), whoever started the exchange.
    std::stop_token stop;
};

// Receives the body as it arrives together with the final status; false aborts the transfer.
using BodySink = std::function<bool(long status, std::string_view chunk)>;

// One exchange. Any status is a response; only transport failures are errors. Errors carry
// libcurl's description (code in CurlCategory) or the client's own text (code in HttpCategory).
// With a sink the body goes there instead of into the response.
Result<HttpResponse> Perform(const HttpRequest& request, const HttpOptions& options,
                             const BodySink& sink = {});

}  // namespace tavro::net

template <>
struct std::is_error_code_enum<tavro::net::HttpErrc> : std::true_type {};
