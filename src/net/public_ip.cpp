/*
 * Asks web services in turn for the machine's public address and settles on the first reply that
 * parses as one. The overload with a list makes the requests, the other feeds it from the
 * settings, and lookupPublicIP stores the outcome in a global that PublicIP reads under a shared
 * lock. Failures are logged or skipped and end in an empty string, so callers get no error to
 * handle.
 */
#include "net/public_ip.hpp"

#include <shared_mutex>

#include <boost/asio/ip/address.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/http_client.hpp"

namespace tavro::net {

namespace {

constexpr std::chrono::milliseconds kRequestTimeout{8000};  // per service
constexpr std::chrono::milliseconds kConnectTimeout{5000};  // TCP plus TLS handshake
constexpr size_t kMaxBody = 4096;                           // an address is a few dozen bytes

std::shared_mutex g_mu;
std::string g_publicIP;

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    // A body of nothing but whitespace ends here, before the subtraction below could work on npos.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::string getPublicIP(const std::vector<std::string>& services, std::stop_token stop) {
    HttpOptions opts;
    opts.total = kRequestTimeout;
    opts.connect = kConnectTimeout;
    opts.maxBody = kMaxBody;
    opts.stop = stop;
    for (const auto& url : services) {
        if (stop.stop_requested()) return {};
        auto resp = Perform({"GET", url, {}, {}}, opts);
        if (!resp && resp.error().code == HttpErrc::kBodyTooLarge) {
            log::Debug("读取公共IP响应失败 ({}): {}", url, resp.error().message);
            continue;
        }
        if (!resp) {
            log::Debug("查询公共IP失败 ({}): {}", url, resp.error().code ? resp.error().code.message() : resp.error().message);
            continue;
        }
        if (resp->status != 200) continue;
        std::string text = trim(resp->body);
        // The error code form does not throw, so a 200 reply holding an HTML page just moves on to
        // the next service.
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(text, ec);
        if (ec) continue;
        // The parsed address is printed back instead of the body, so an IPv6 reply in upper case
        // or with leading zeros gets the usual short form.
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
    // An empty result replaces the earlier address too. Only a stop during the wait above leaves
    // the old one in place.
    g_publicIP = getPublicIP(stop);
}

std::string PublicIP() {
    std::shared_lock lk(g_mu);
    return g_publicIP;
}

}  // namespace tavro::net
