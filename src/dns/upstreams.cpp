/*
 * Turns the configured upstream texts into endpoints and registers their addresses with the rules.
 * UpstreamsFromSettings fails only on the direct upstream; the encrypted one stays as text until
 * AddUpstreamRules parses it.
 */
#include "dns/upstreams.hpp"

#include <charconv>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "rules/rules.hpp"

namespace tavro::dns {

namespace asio = boost::asio;

namespace {
// The host part of "ip:port", "[v6]:port" or a bare address.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view text) {
    if (text.starts_with('[')) {
        auto close = text.find(']');
        // An unclosed bracket is returned whole, so make_address rejects it in ParseUpstream.
        if (close == std::string_view::npos) return {text, {}};
        auto rest = text.substr(close + 1);
        return {text.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
    }
    auto colon = text.rfind(':');
    // Two or more colons without brackets mean a bare IPv6 address, whose last group must not be
    // taken for a port.
    if (colon == std::string_view::npos || text.find(':') != colon) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}
}  // namespace

Result<asio::ip::udp::endpoint> ParseUpstream(std::string_view text, unsigned short defaultPort) {
    auto [host, portText] = splitHostPort(text);
    boost::system::error_code ec;
    // Accepts IP literals only; a host name fails here and no lookup is made.
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return failf("invalid DNS upstream address: {}", text);
    unsigned short port = defaultPort;
    if (!portText.empty()) {
        auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The whole text must be a number from 1 to 65535: "53x" leaves a character unread and
        // 70000 overflows the type, so both fail. An empty port text keeps the default.
        if (perr != std::errc() || p != portText.data() + portText.size() || port == 0)
            return failf("invalid DNS upstream port: {}", text);
    }
    return asio::ip::udp::endpoint(addr, port);
}

Result<Upstreams> UpstreamsFromSettings() {
    Upstreams u;
    const auto direct = settings::Get(settings::kDirectDns);
    auto ep = ParseUpstream(direct, 53);
    if (!ep) return std::unexpected(ep.error());
    u.direct = *ep;
    u.directText = direct;
    u.dotServer = settings::Get(settings::kDotServer);
    return u;
}

void AddUpstreamRules(const Upstreams& u) {
    log::Info("[dns] 开始添加 DNS 上游 IP 到规则系统...");
    rules::AddDirectIp({u.direct.address().to_string()});
    // A server text that is not an IP literal adds no rule.
    if (auto dot = ParseUpstream(u.dotServer, 853)) rules::AddProxyIp({dot->address().to_string()});
    log::Info("[dns] DNS 规则添加完成");
}

}  // namespace tavro::dns
