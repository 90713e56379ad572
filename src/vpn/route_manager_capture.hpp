// The route manager as the VPN manager's capture side.
#pragma once

#include "tun/route_manager.hpp"
#include "vpn/capture.hpp"

namespace tavro::vpn {

class RouteManagerCapture final : public Capture {
  public:
    explicit RouteManagerCapture(tun::RouteManager& routes) : routes_(routes) {}
    void SetProxy(std::shared_ptr<q9::Proxy> proxy) override { routes_.SetProxy(std::move(proxy)); }
    Result<> Start() override { return routes_.Start(); }
    Result<> Stop() override {
        routes_.Stop();
        return {};
    }
    Result<std::shared_ptr<q9::Proxy>> ForceReconnect(std::shared_ptr<q9::Proxy> oldProxy) override {
        return routes_.ForceReconnect(std::move(oldProxy));
    }

  private:
    tun::RouteManager& routes_;
};

}  // namespace tavro::vpn
