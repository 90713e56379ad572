/*
 * Turns transfer errors into a small set of codes with a user-facing text for each.
 * classifyNetworkError picks the path by error category: curl failures go through fromCurl, which
 * weighs the result code first and the message second, and other errors go through fromText, which
 * has the message and the timed-out condition to go by. The text then comes from the same category
 * object that NewNetworkError uses, so code and wording stay in step.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "api/api.hpp"
#include "entry/http_client.hpp"

namespace tavro::api {
namespace {

// These values travel beyond the error type: cacheMiddleware copies them into the answer's code,
// so renumbering them changes what its callers receive.
constexpr int kTimeout = 100;
constexpr int kUnreachable = 101;
constexpr int kInterrupted = 102;
constexpr int kDns = 103;
constexpr int kTls = 104;
constexpr int kRefused = 105;
constexpr int kOther = 500;

class NetworkErrorCat : public std::error_category {
  public:
    const char* name() const noexcept override { return "api-network"; }
    std::string message(int ev) const override {
        switch (ev) {
            case kTimeout:
                return "网络请求超时，请检查网络连接";
            case kUnreachable:
                return "网络不可达，请检查网络连接";
            case kInterrupted:
                return "网络连接中断，请检查网络状态";
            case kDns:
                return "DNS 解析失败，请检查网络设置";
            case kTls:
                return "安全连接失败，请检查网络环境";
            case kRefused:
                return "无法连接到服务器，请稍后重试";
            // Covers kOther and also codes this category does not know, so the message is never
            // empty.
            default:
                return "请求失败，请稍后重试";
        }
    }
};

bool has(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

bool hasNoCase(std::string_view text, std::string_view needle) {
    auto it =
        std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
            // The casts are needed because tolower is undefined for negative char values, which
            // the bytes of non-ASCII text can be.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
    return it != text.end();
}

bool interruptedText(std::string_view t) {
    return hasNoCase(t, "connection reset") || hasNoCase(t, "eof") || hasNoCase(t, "broken pipe") ||
           hasNoCase(t, "connection was reset");
}

// libcurl reports one result code per failure; the OS error text curl appends tells apart the
// cases its codes merge (a refused connect and an unreachable network are both "couldn't
// connect"; a TLS handshake cut by the peer is an SSL connect error).
int fromCurl(CURLcode rc, std::string_view text) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return kTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kDns;
        case CURLE_COULDNT_CONNECT:
            // The text is tried from specific to general: "Operation timed out" gives 100, "No
            // route to host" gives 101, and a text that matches neither test gives 105.
            if (hasNoCase(text, "timed out")) return kTimeout;
            if (hasNoCase(text, "unreachable") || hasNoCase(text, "no route to host")) {
                return kUnreachable;
            }
            return kRefused;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            if (hasNoCase(text, "timed out")) return kTimeout;
            return kInterrupted;
        case CURLE_SSL_CONNECT_ERROR:
            if (hasNoCase(text, "timed out")) return kTimeout;
            // Has to precede the kTls fallback: a handshake that ends in "Connection reset by
            // peer" gives 102, not 104.
            if (interruptedText(text)) return kInterrupted;
            return kTls;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return kTls;
        default:
            return kOther;
    }
}

// Errors that do not come from curl are judged by their text, first match wins.
int fromText(const Error& e) {
    const std::string& t = e.message;
    if (e.code == std::errc::timed_out || has(t, "context deadline exceeded") ||
        has(t, "Client.Timeout")) {
        return kTimeout;
    }
    // The order settles texts that match several tests: "lookup failed: connection refused" gives
    // 105 because refusal is tested before lookup, and "tls: unexpected EOF" gives 102. Unlike on
    // the curl path, case matters here.
    if (has(t, "connection reset") || has(t, "EOF") || has(t, "broken pipe")) return kInterrupted;
    if (has(t, "connection refused")) return kRefused;
    if (has(t, "no such host") || has(t, "lookup") || has(t, "dns")) return kDns;
    if (has(t, "tls") || has(t, "certificate") || has(t, "x509")) return kTls;
    if (has(t, "network is unreachable") || has(t, "no route to host")) return kUnreachable;
    return kOther;
}

}  // namespace

const std::error_category& NetworkErrorCategory() {
    // Error categories compare by address, so IsNetworkError relies on this being the one instance
    // in use.
    static const NetworkErrorCat cat;
    return cat;
}

Error NewNetworkError(int code) {
    std::error_code ec(code, NetworkErrorCategory());
    return Error(ec.message(), ec);
}

bool IsNetworkError(const Error& e) {
    return e.code.category() == NetworkErrorCategory();
}

Classification classifyNetworkError(const Error* err) {
    if (err == nullptr) return {};
    // The number alone is ambiguous: 28 is a timeout as a curl result but "no space left" as a
    // Linux or macOS errno, so the category has to be checked before the cast.
    int code = err->code.category() == entry::CurlCategory()
                   ? fromCurl(static_cast<CURLcode>(err->code.value()), err->message)
                   : fromText(*err);
    return {code, NetworkErrorCategory().message(code)};
}

}  // namespace tavro::api
