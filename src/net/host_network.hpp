// The host's routes and DNS as the capture side moves them onto the VPN device and back. The
// real implementations (Linux, Darwin) sit behind this interface; tests hand in a fake.
#pragma once

#include <string>

#include "core/error.hpp"
#include "net/interface.hpp"

namespace tavro::net {

class HostNetwork {
  public:
    virtual ~HostNetwork() = default;
    // Points the default routes and the system DNS at `device` (next hop `gateway`), keeping
    // `iface`'s own network reachable. Fails only when the device address could not be set.
    virtual Result<void> setSystemDefaultRoute(const Interface& iface, const std::string& gateway,
                                               const std::string& device) = 0;
    // Undoes it. Never fails; `iface` may be none.
    virtual void removeSystemDefaultRoute(const Interface* iface, const std::string& gateway,
                                          const std::string& device) = 0;
};

}  // namespace tavro::net
