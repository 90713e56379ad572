// The VPN manager's capture side as tests drive it: records the proxy it is handed and counts
// starts, stops and forced reconnects; each outcome is set by the test.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "vpn/capture.hpp"

namespace tavro::vpn::test {

struct FakeCapture : Capture {
    std::mutex mu;
    std::shared_ptr<q9::Proxy> proxy;
    int setProxyCalls = 0;
    int starts = 0, stops = 0, reconnects = 0;
    Result<> startResult{};
    std::function<std::shared_ptr<q9::Proxy>()> nextProxy;

    void SetProxy(std::shared_ptr<q9::Proxy> p) override {
        std::lock_guard lk(mu);
        proxy = std::move(p);
        ++setProxyCalls;
    }
    Result<> Start() override {
        ++starts;
        return startResult;
    }
    Result<> Stop() override {
        ++stops;
        return {};
    }
    Result<std::shared_ptr<q9::Proxy>> ForceReconnect(std::shared_ptr<q9::Proxy>) override {
        ++reconnects;
        if (!nextProxy) return fail("no tunnel");
        return nextProxy();
    }
};

}  // namespace tavro::vpn::test
