/*
 * Hands out the proxy a stream dials through: the one vpn_ returns, or else a proxy built on
 * demand and kept in own_. Get, Sweep and Close share own_, lastUse_ and closed_ under mu_. A
 * proxy to be closed is moved out under the lock and closed after its release, so Get does not
 * wait for a closing tunnel.
 */
#include "inbound/tunnel_keeper.hpp"

#include "core/log.hpp"

namespace tavro::inbound {

TunnelKeeper::TunnelKeeper(VpnProxy vpn, Build build, Clock::duration idle)
    : vpn_(std::move(vpn)), build_(std::move(build)), idle_(idle) {}

TunnelKeeper::~TunnelKeeper() { Close(); }

Result<std::shared_ptr<q9::Proxy>> TunnelKeeper::Get() {
    // Both callbacks run under the lock, so once Close has returned neither runs again: they
    // reach into the service, which may be going away then.
    std::lock_guard lk(mu_);
    if (closed_) return fail("no tunnel available: stopping");
    if (vpn_) {
        if (auto p = vpn_()) return p;
    }
    lastUse_ = Clock::now();
    if (own_) return own_;
    if (!build_) return fail("no tunnel available");
    auto built = build_();
    if (!built) return failWrap("no tunnel available", built.error());
    if (!*built) return fail("no tunnel available");
    log::Info("[local-proxy] Tunnel opened for the local proxy (the VPN is off)");
    own_ = std::move(*built);
    return own_;
}

void TunnelKeeper::Sweep(Clock::time_point now) {
    std::shared_ptr<q9::Proxy> closing;
    {
        std::lock_guard lk(mu_);
        // Get copies own_ only under mu_, so a use count of 1 means no stream holds it. lastUse_
        // is the time of the last Get, not of a stream's end: with 5 minutes of idle time, a
        // stream opened at minute 0 and ended at minute 7 leaves a proxy that the next Sweep
        // closes.
        if (!own_ || own_.use_count() > 1 || now - lastUse_ < idle_) return;
        closing = std::move(own_);
    }
    log::Info("[local-proxy] Idle tunnel of the local proxy closed");
    closing->Close();
}

void TunnelKeeper::Close() {
    std::shared_ptr<q9::Proxy> closing;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        closing = std::move(own_);
    }
    if (closing) closing->Close();
}

bool TunnelKeeper::HasOwn() const {
    std::lock_guard lk(mu_);
    return own_ != nullptr;
}

}  // namespace tavro::inbound
