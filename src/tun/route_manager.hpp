// The capture side as the VPN manager drives it: brings the TUN device and its stack up and down,
// registers the split dispatcher around the current tunnel proxy as the stack's only outbound
// dialer, and keeps the host's routes and DNS on the device, moving them whenever the primary
// network interface changes. It also builds the fresh proxy a forced reconnect needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/tunnel_records.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "net/host_network.hpp"
#include "net/interface.hpp"
#include "net/watcher.hpp"
#include "q9/proxy.hpp"
#include "tun/dialer.hpp"
#include "tun/stack.hpp"

namespace tavro::tun {

inline constexpr std::string_view kTunDeviceName = "utun777";
// The device's own address, and the next hop the host routes point at.
inline constexpr std::string_view kTunGateway = "198.18.0.1";
inline constexpr int kTunMTU = 1350;
inline constexpr std::chrono::milliseconds kStackDestroyTimeout{5000};

class RouteManager {
  public:
    // Wraps a tunnel proxy into the split dispatcher the stack dials through.
    using DispatcherFactory = std::function<std::shared_ptr<Dialer>(std::shared_ptr<q9::Proxy>)>;
    // Builds a tunnel proxy from its credentialed URL and server addresses.
    using ProxyMaker =
        std::function<std::shared_ptr<q9::Proxy>(std::string url, std::vector<std::string> addrs)>;

    static ProxyMaker DefaultProxyMaker();

    // `destroyTimeout` bounds how long a stop waits for the stack to close its flows.
    RouteManager(StackFactory& stacks, net::HostNetwork& host, DialerSlot& slot,
                 DispatcherFactory dispatcher, ProxyMaker makeProxy = DefaultProxyMaker(),
                 std::chrono::milliseconds destroyTimeout = kStackDestroyTimeout);
    // Later primary-interface events are ignored; waits for stack destructions still running.
    ~RouteManager();
    RouteManager(const RouteManager&) = delete;
    RouteManager& operator=(const RouteManager&) = delete;

    // Records the current primary interface and follows its changes (priority 2, ahead of the
    // direct dialer's binding at 3). Called once, at process start.
    void initRouteManager(net::Watcher& watcher, net::InterfaceSource& source);

    // Registers the dispatcher for the current proxy, brings device and stack up and moves the
    // routes and DNS onto the device. On failure nothing is left up.
    Result<> Start();
    // Undoes Start; does nothing unless running.
    void Stop();
    bool Running() const { return running_.load() == 1; }

    // The proxy the stack's dispatcher wraps; none unregisters the dispatcher.
    void SetProxy(std::shared_ptr<q9::Proxy> proxy);
    std::shared_ptr<q9::Proxy> GetProxy() const;
    // Registers a new dispatcher around the current proxy; false when there is none.
    bool SetupProxy();

    // Closes the old proxy's sessions and builds a new proxy for the active tunnel (or the
    // selected one when none is active). The caller registers it with SetProxy.
    Result<std::shared_ptr<q9::Proxy>> ForceReconnect(std::shared_ptr<q9::Proxy> oldProxy);
    // A new proxy for the tunnel the configuration names as active (or the selected one when
    // none is); registered nowhere. `purpose` starts its log lines. The local proxy's own tunnel
    // while the VPN is off.
    Result<std::shared_ptr<q9::Proxy>> ProxyForCurrentTunnel(std::string_view purpose);

    std::optional<net::Interface> getCurrentInterface() const;

  private:
    Result<> StartTunDevice();
    void StopTunDevice();
    void pausetunDevice();
    void resumetunDevice();
    void handleInterfaceChange(const net::Interface* iface);
    void setCurrentInterface(std::optional<net::Interface> iface);
    Result<std::shared_ptr<q9::Proxy>> createProxyForTunnel(const config::SimpleTunnel& tunnel);
    Result<std::shared_ptr<q9::Proxy>> createNewProxy();

    // Lets the watcher's callback outlive this object: it calls in only while `self` is set.
    struct CallbackGuard {
        std::shared_mutex mu;
        RouteManager* self = nullptr;
    };

    StackFactory& stacks_;
    net::HostNetwork& host_;
    DialerSlot& slot_;
    DispatcherFactory dispatcher_;
    ProxyMaker makeProxy_;
    const std::chrono::milliseconds destroyTimeout_;
    const std::string deviceName_{kTunDeviceName};

    std::atomic<std::int32_t> running_{0};

    // Pause and resume can come from a network change while a stop tears the stack down; the
    // handles are only touched under this lock.
    std::mutex deviceMu_;
    std::shared_ptr<Device> device_;
    std::shared_ptr<Stack> stack_;

    // Route moves (start, stop, each network change) run one at a time, so a change that races a
    // stop cannot put routes back onto a device that is going away.
    std::mutex routesMu_;

    mutable std::shared_mutex interfaceMu_;
    std::optional<net::Interface> current_;

    mutable std::shared_mutex proxyMu_;
    std::shared_ptr<q9::Proxy> proxy_;

    std::shared_ptr<CallbackGuard> guard_ = std::make_shared<CallbackGuard>();
    // Stack destructions that outlived their bound finish here; joined on destruction.
    TaskGroup destroyers_;
};

}  // namespace tavro::tun
