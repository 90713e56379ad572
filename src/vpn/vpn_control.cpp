#include "vpn/vpn_control.hpp"

#include <mutex>

namespace tavro::vpn {

namespace {

struct NotRunning : VpnControl {
    bool Running() override { return false; }
    Result<> Start() override { return fail("VPN manager not available"); }
    Result<> Stop() override { return {}; }
    Result<> Reconnect() override { return fail("VPN manager not available"); }
    void ResetProxyHealth() override {}
};

std::mutex g_mu;
// Built on first use. The caller must hold g_mu, since the reference gives access to the shared
// pointer itself.
std::shared_ptr<VpnControl>& current() {
    static std::shared_ptr<VpnControl> c = std::make_shared<NotRunning>();
    return c;
}

}  // namespace

// Returns a copy, so a control replaced meanwhile lives on for callers still using it.
std::shared_ptr<VpnControl> GetVpnControl() {
    std::lock_guard lk(g_mu);
    return current();
}

void SetVpnControl(std::shared_ptr<VpnControl> control) {
    std::lock_guard lk(g_mu);
    current() = control ? std::move(control) : std::make_shared<NotRunning>();
}

}  // namespace tavro::vpn
