#include "rules/http_get.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tavro::rules {
namespace {

struct SinkBox {
    const std::function<bool(std::string_view)>* sink;
    const HttpGetOptions* options;
    CURL* curl;
    bool judged = false;
    bool rejected = false;
};

size_t onData(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* box = static_cast<SinkBox*>(user);
    size_t n = size * nmemb;
    if (!box->judged) {
        box->judged = true;
        long status = 0;
        curl_easy_getinfo(box->curl, CURLINFO_RESPONSE_CODE, &status);
        if (box->options->acceptStatus && !box->options->acceptStatus(status)) {
            box->rejected = true;
            return 0;
        }
    }
    return (*box->sink)(std::string_view(ptr, n)) ? n : 0;
}

}  // namespace

Result<long> HttpGet(const std::string& url, const HttpGetOptions& o,
                     const std::function<bool(std::string_view)>& sink) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (c == nullptr) return fail("curl init failed");
    char errbuf[CURL_ERROR_SIZE] = {0};
    SinkBox box{&sink, &o, c};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, long(o.total.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(o.connect.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, long(o.keepAlive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, long(o.keepAlive.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Only web locations: a setting or configuration must never turn a download into a read
    // of a local file or another protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &box);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    bool judgedEmpty = !box.judged && rc == CURLE_OK && o.acceptStatus && !o.acceptStatus(status);
    if (box.rejected || judgedEmpty) return status;
    if (rc != CURLE_OK) {
        return failf("Get \"{}\": {}", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
    return status;
}

}  // namespace tavro::rules
