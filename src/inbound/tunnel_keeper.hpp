// The tunnel the local proxy's PROXY requests ride on. While the VPN runs, its own proxy (one
// session, one set of tunnel paths for the whole machine). While it is off, a proxy of our own
// for the active tunnel, built on the first PROXY request and closed once no request has used
// it for a while and no stream still rides on it, so an idle machine keeps no tunnel open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "q9/proxy.hpp"

namespace tavro::inbound {

class TunnelKeeper {
  public:
    using Clock = std::chrono::steady_clock;
    // The VPN's proxy; null while the VPN is off.
    using VpnProxy = std::function<std::shared_ptr<q9::Proxy>()>;
    // A new proxy for the active tunnel.
    using Build = std::function<Result<std::shared_ptr<q9::Proxy>>()>;

    static constexpr std::chrono::minutes kDefaultIdle{5};

    TunnelKeeper(VpnProxy vpn, Build build, Clock::duration idle = kDefaultIdle);
    ~TunnelKeeper();

    // The proxy to dial through now. The caller holds the returned pointer for as long as its
    // stream lives; that is what keeps an own proxy from being closed under it.
    Result<std::shared_ptr<q9::Proxy>> Get();
    // Closes the own proxy when it has been idle for the idle time and nothing holds it.
    void Sweep(Clock::time_point now = Clock::now());
    // Closes the own proxy whatever holds it, and makes every later Get fail (the service
    // stops).
    void Close();
    bool HasOwn() const;

  private:
    const VpnProxy vpn_;
    const Build build_;
    const Clock::duration idle_;
    mutable std::mutex mu_;
    std::shared_ptr<q9::Proxy> own_;
    Clock::time_point lastUse_{};
    bool closed_ = false;
};

}  // namespace tavro::inbound
