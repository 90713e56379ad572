// The route manager as the VPN manager's capture side, with the kill switch beside it: engaged
// once the routes are on the device when the user has enabled it, released after a stop.
#pragma once

#include <functional>

#include "net/kill_switch.hpp"
#include "tun/route_manager.hpp"
#include "vpn/capture.hpp"

namespace tavro::vpn {

class RouteManagerCapture final : public Capture {
  public:
    // `killSwitch` may be null (a platform without one); `wanted` reads the user's choice at
    // each start.
    RouteManagerCapture(tun::RouteManager& routes, net::KillSwitch* killSwitch,
                        std::function<bool()> wanted);

    void SetProxy(std::shared_ptr<q9::Proxy> proxy) override { routes_.SetProxy(std::move(proxy)); }
    // A kill switch the user asked for but that cannot be put in place fails the start: the
    // user relies on nothing leaving outside the tunnel.
    Result<> Start() override;
    Result<> Stop() override;
    Result<std::shared_ptr<q9::Proxy>> ForceReconnect(std::shared_ptr<q9::Proxy> oldProxy) override {
        return routes_.ForceReconnect(std::move(oldProxy));
    }

  private:
    tun::RouteManager& routes_;
    net::KillSwitch* killSwitch_;
    std::function<bool()> wanted_;
};

}  // namespace tavro::vpn
