// What the service's monitors need from the VPN manager. The control layer depends on this
// small interface instead of the manager itself, and the manager installs itself when it exists;
// until then a stand-in reports "not running" and refuses to start.
#pragma once

#include <memory>

#include "core/error.hpp"

namespace tavro::vpn {

struct VpnControl {
    virtual ~VpnControl() = default;
    virtual bool Running() = 0;
    virtual Result<> Start() = 0;
    virtual Result<> Stop() = 0;
    virtual Result<> Reconnect() = 0;
    virtual void ResetProxyHealth() = 0;
};

// The process-wide VPN control; never null.
std::shared_ptr<VpnControl> GetVpnControl();
// Installs the real manager (or a test double); null restores the stand-in.
void SetVpnControl(std::shared_ptr<VpnControl> control);

}  // namespace tavro::vpn
