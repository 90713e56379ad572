// The session actions "start", "stop" and "status", and the network repair "fix_network". They
// act on the VPN manager the service owns, so they go into the service's own action table.
#pragma once

#include <functional>
#include <memory>

#include "core/error.hpp"
#include "vpn/vpn_manager.hpp"

namespace tavro::control {

class ActionTable;

// Puts the host's routes and DNS back the way they were without the VPN; the service hands in
// the platform's own.
using NetworkRepair = std::function<Result<>()>;

void RegisterVpnHandlers(ActionTable& table, std::shared_ptr<vpn::VPNManager> manager,
                         NetworkRepair repair);

}  // namespace tavro::control
