/*
 * Brings the routes and the kill switch up and down as one unit. The routes come first, and if the
 * kill switch then cannot be engaged they are stopped again and the start fails. Stopping takes
 * the routes down before lifting the block.
 */
#include "vpn/route_manager_capture.hpp"

#include "core/log.hpp"

namespace tavro::vpn {

RouteManagerCapture::RouteManagerCapture(tun::RouteManager& routes, net::KillSwitch* killSwitch,
                                         std::function<bool()> wanted)
    : routes_(routes), killSwitch_(killSwitch), wanted_(std::move(wanted)) {}

Result<> RouteManagerCapture::Start() {
    if (auto r = routes_.Start(); !r) return r;
    // A missing kill switch, an empty function or a choice of false all count as a successful
    // start without a block.
    if (killSwitch_ == nullptr || !wanted_ || !wanted_()) return {};
    if (auto r = killSwitch_->Engage(); !r) {
        log::Error("[VPNManager] Kill switch could not be engaged: {}", r.error());
        routes_.Stop();
        return failWrap("kill switch could not be engaged", r.error());
    }
    log::Info("[VPNManager] Kill switch engaged: only the tunnel, loopback and the local network are reachable");
    return {};
}

Result<> RouteManagerCapture::Stop() {
    routes_.Stop();
    // Released whatever the setting says now: it may have been turned off while the block was up.
    if (killSwitch_ != nullptr && killSwitch_->InPlace()) {
        killSwitch_->Release();
        log::Info("[VPNManager] Kill switch released");
    }
    return {};
}

}  // namespace tavro::vpn
