// The capture side as the VPN manager drives it: the device, its stack and the host's routes
// come up and go down, the stack dials through the proxy it is given, and a forced reconnect
// builds a fresh proxy. The route manager is the real one; tests hand in a fake.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "q9/proxy.hpp"

namespace tavro::vpn {

class Capture {
  public:
    virtual ~Capture() = default;
    virtual void SetProxy(std::shared_ptr<q9::Proxy> proxy) = 0;
    virtual Result<> Start() = 0;
    virtual Result<> Stop() = 0;
    virtual Result<std::shared_ptr<q9::Proxy>> ForceReconnect(std::shared_ptr<q9::Proxy> oldProxy) = 0;
};

}  // namespace tavro::vpn
