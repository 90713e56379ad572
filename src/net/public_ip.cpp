#include "net/public_ip.hpp"

#include <curl/curl.h>

#include <shared_mutex>

#include <boost/asio/ip/address.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

namespace tavro::net {

namespace {

constexpr long kRequestTimeoutMs = 8000;  // per service
constexpr long kConnectTimeoutMs = 5000;  // TCP plus TLS handshake
constexpr size_t kMaxBody = 4096;         // an address is a few dozen bytes

std::shared_mutex g_mu;
std::string g_publicIP;

struct Body {
    std::string text;
    bool tooLong = false;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
    auto* body = static_cast<Body*>(user);
    if (body->text.size() + size * n > kMaxBody) {
        body->tooLong = true;
        return 0;
    }
    body->text.append(p, size * n);
    return size * n;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

std::string getPublicIP(const std::vector<std::string>& services, std::stop_token stop) {
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) return {};
    for (const auto& url : services) {
        if (stop.stop_requested()) return {};
        CURL* h = curl_easy_init();
        if (h == nullptr) continue;
        Body body;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#endif
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(h);
        if (rc == CURLE_WRITE_ERROR && body.tooLong) {
            log::Debug("读取公共IP响应失败 ({}): {}", url, "response body too large");
            continue;
        }
        if (rc != CURLE_OK) {
            log::Debug("查询公共IP失败 ({}): {}", url, curl_easy_strerror(rc));
            continue;
        }
        if (status != 200) continue;
        std::string text = trim(body.text);
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(text, ec);
        if (ec) continue;
        std::string ip = addr.to_string();
        log::Info("获取到公共IP地址: {} (来源: {})", ip, url);
        return ip;
    }
    log::Info("所有公共IP查询服务都失败，无法获取公共IP");
    return {};
}

std::string getPublicIP(std::stop_token stop) {
    return getPublicIP(settings::GetList(settings::kPublicIpUrls), stop);
}

void lookupPublicIP(std::stop_token stop) {
    // Give the new network a moment to settle before asking the outside world.
    if (!SystemClock().SleepFor(std::chrono::seconds(2), stop)) return;
    std::unique_lock lk(g_mu);
    g_publicIP = getPublicIP(stop);
}

std::string PublicIP() {
    std::shared_lock lk(g_mu);
    return g_publicIP;
}

}  // namespace tavro::net
