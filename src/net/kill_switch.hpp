// The kill switch: while the VPN is on (and the user has enabled it), nothing leaves the machine
// except through the capture device, the engine's own sockets, loopback and the local network.
// The VPN start engages it after the routes are set and the stop releases it after they are
// removed; the block outlives a crash of the service on purpose, and the next start's recovery
// (or a stop, or a network repair) takes it away.
#pragma once

#include "core/error.hpp"

namespace tavro::net {

// The device the block lets through, as the capture side names it.
inline constexpr std::string_view kKillSwitchDevice = "utun777";

class KillSwitch {
  public:
    virtual ~KillSwitch() = default;
    // Puts the block in place, replacing one already there as a whole. On failure nothing of it
    // is in place.
    virtual Result<void> Engage() = 0;
    // Takes the block away; a block that is not there is no failure. Failures are logged.
    virtual void Release() = 0;
    // Whether the system holds the block now (left by this process or by an earlier one).
    virtual bool InPlace() = 0;
};

}  // namespace tavro::net
