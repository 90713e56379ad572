// The forced reconnect's new proxy: built for the tunnel the configuration names now, so a
// tunnel switched since the last start is the one reconnected to.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.hpp"
#include "config/tunnel.hpp"
#include "core/log.hpp"
#include "tun/route_manager.hpp"

namespace tavro::tun {

// Closes the old proxy's sessions, then builds a proxy from the current configuration. The result
// is returned, not installed: putting it into use is the caller's task. If building fails, the old
// sessions are already closed.
Result<std::shared_ptr<q9::Proxy>> RouteManager::ForceReconnect(
    std::shared_ptr<q9::Proxy> oldProxy) {
    log::Info("[tun] Force reconnect: Starting (will use current tunnel)");
    // A null old proxy is accepted and only skips the closing.
    if (oldProxy) {
        log::Info("[tun] Closing old proxy sessions before force reconnect");
        oldProxy->ForceCloseSessions();
    }
    return ProxyForCurrentTunnel("Force reconnect");
}

// An active tunnel decides alone: if it cannot be parsed or gets no auth URL, that error is
// returned and SelectTunnel is not tried. The fallback serves a configuration that names no active
// tunnel. `purpose` only labels the log lines.
Result<std::shared_ptr<q9::Proxy>> RouteManager::ProxyForCurrentTunnel(std::string_view purpose) {
    auto cfg = config::GetConfig();
    if (cfg.Q9.ActiveTunnel) {
        log::Info("[tun] {}: Using current tunnel {}", purpose, cfg.Q9.ActiveTunnel->Name);
        return createProxyForTunnel(*cfg.Q9.ActiveTunnel);
    }
    log::Warn("[tun] {}: No current tunnel found, falling back to SelectTunnel", purpose);
    return createNewProxy();
}

// Parses the configured entry, derives the auth URL from the parsed form, and passes that URL with
// the addresses to makeProxy_. A failure in either step is logged and returned with a text naming
// the step.
Result<std::shared_ptr<q9::Proxy>> RouteManager::createProxyForTunnel(
    const config::SimpleTunnel& tunnel) {
    auto parsed = config::ParseSimpleTunnel(tunnel);
    if (!parsed) {
        log::Error("[tun] Failed to parse tunnel URL: {}", parsed.error());
        return failWrap("failed to parse tunnel URL", parsed.error());
    }
    auto authURL = config::GenerateAuthURL(*parsed);
    if (!authURL) {
        log::Error("[tun] Failed to generate auth URL for tunnel {}: {}", tunnel.Name,
                   authURL.error());
        return failWrap("failed to generate auth URL", authURL.error());
    }
    log::Info("[tun] Creating Proxy for tunnel: {} (domain={}, addrs=[{}])", tunnel.Name,
              parsed->Domain, fmt::join(parsed->Addrs, " "));
    log::Info("[tun] Proxy created for current tunnel (caller must SetProxy)");
    // The addresses are moved out last, after the auth URL and the log line have used `parsed`.
    return makeProxy_(std::move(*authURL), std::move(parsed->Addrs));
}

// Needs no parsing step of its own, as the selection already brings the auth URL and the
// addresses.
Result<std::shared_ptr<q9::Proxy>> RouteManager::createNewProxy() {
    auto selection = config::SelectTunnel();
    if (!selection) {
        log::Error("[tun] Failed to get tunnel connection: {}", selection.error());
        return failWrap("failed to get tunnel connection", selection.error());
    }
    log::Info("[tun] Tunnel: {}, addrs: [{}]", selection->Tunnel.Name,
              fmt::join(selection->Addrs, " "));
    log::Info("[tun] Proxy created (caller must SetProxy)");
    return makeProxy_(std::move(selection->AuthURL), std::move(selection->Addrs));
}

}  // namespace tavro::tun
