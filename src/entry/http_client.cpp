#include "entry/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstring>

namespace tavro::entry {
namespace {

class CurlErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int ev) const override {
        return curl_easy_strerror(static_cast<CURLcode>(ev));
    }
};

struct Transfer {
    std::string body;
    std::string statusText;
    bool tooLarge = false;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->body.size() + len > HTTPClient::kMaxBody) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(p, len);
    return len;
}

// Keeps the reason phrase of the last status line (after redirects, the final one).
size_t onHeader(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        std::string_view reason = sp2 == std::string_view::npos ? "" : line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
            reason.remove_suffix(1);
        }
        t->statusText = std::string(reason);
    }
    return size * n;
}

// Replaces whatever trust curl configured with exactly the pool's certificates.
CURLcode onSslCtx(CURL*, void* sslctx, void* user) {
    const auto* pool = static_cast<const CaPool*>(user);
    X509_STORE* store = pool->NewStore();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
    return CURLE_OK;
}

bool curlReady() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

const std::error_category& CurlCategory() {
    static const CurlErrorCategory cat;
    return cat;
}

Result<HttpResponse> HTTPClient::Do(const HttpRequest& request) const {
    if (!curlReady()) return fail("curl initialisation failed");
    CURL* h = curl_easy_init();
    if (h == nullptr) return fail("curl_easy_init failed");
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* hdrs = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        hdrs = curl_slist_append(hdrs, line.c_str());
    }
    // A large body would otherwise wait for "100 Continue" first.
    hdrs = curl_slist_append(hdrs, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    if (!userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (roots) {
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<CaPool*>(roots.get()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(h);
    HttpResponse resp;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_easy_cleanup(h);
    curl_slist_free_all(hdrs);

    if (rc == CURLE_WRITE_ERROR && t.tooLarge) return fail("response body too large");
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
        return std::unexpected(Error(fmt::format("{} {}: {}", request.method, request.url, text),
                                     std::error_code(static_cast<int>(rc), CurlCategory())));
    }
    resp.body = std::move(t.body);
    resp.statusText = std::move(t.statusText);
    return resp;
}

}  // namespace tavro::entry
