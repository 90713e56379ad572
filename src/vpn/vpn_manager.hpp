// The one owner of a VPN session's life: picks the active tunnel, builds its proxy, hands it to
// the capture side and brings that up; stops it; rebuilds the proxy after a network change; and
// tells the desktop application every state change as a "control-status-change" event. It also
// turns the tunnel client's notifications into their events.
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
#include <string_view>
#include <vector>

#include "config/tunnel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "q9/notifications.hpp"
#include "q9/proxy.hpp"
#include "vpn/capture.hpp"
#include "vpn/vpn_control.hpp"

namespace tavro::vpn {

struct VpnStatus {
    // "connecting", "connected", "reconnecting", "disconnecting", "disconnected" or "error".
    std::string state;
    bool running = false;
    std::int64_t startAt = 0;

    ojson ToJson() const;  // {"state", "running", "startAt"}
};

class VPNManager final : public VpnControl, public std::enable_shared_from_this<VPNManager> {
  public:
    // Pushes one event to every client of the control server.
    using EventSink = std::function<void(std::string_view name, ojson data)>;
    using ProxyMaker =
        std::function<std::shared_ptr<q9::Proxy>(const std::string& url, const std::vector<std::string>& addrs)>;

    struct Deps {
        Capture* capture = nullptr;
        EventSink events;
        ProxyMaker makeProxy;
        // The active tunnel's name; none when the user has not chosen one.
        std::function<std::optional<std::string>()> activeTunnel;
        std::function<Result<config::TunnelSelection>()> selectTunnel;
        // The pause between handing the proxy to the capture side and starting the device.
        std::chrono::milliseconds startDelay{2000};
        std::chrono::milliseconds reconnectThrottle{5000};
        std::chrono::milliseconds switchWindow{15000};
        std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now by default
        std::function<std::int64_t()> unixNow;                       // seconds; the system clock by default
    };

    // The tunnel configuration, the rule-chosen tunnel and the real clocks.
    static Deps DefaultDeps(Capture& capture, EventSink events, ProxyMaker makeProxy);

    static std::shared_ptr<VPNManager> New(Deps deps);
    ~VPNManager() override;

    Result<> Start() override;
    Result<> Stop() override;
    Result<> Reconnect() override;
    void ResetProxyHealth() override;
    bool Running() override { return running_.load(); }
    void TryAutoSwitch();
    VpnStatus GetStatus() const;

    // Listens to the tunnel client's notifications for as long as this manager lives; the
    // listeners fall silent once it is gone.
    void WatchNotifications(q9::TunnelNotifications& notes);

    std::shared_ptr<q9::Proxy> CurrentProxy() const;

  private:
    explicit VPNManager(Deps deps);

    void push(std::string_view state, bool running, std::int64_t startAt);
    void pushStatus();
    void reset();
    void releaseProxy(const std::shared_ptr<q9::Proxy>& proxy);
    void installErrorHandler(const std::shared_ptr<q9::Proxy>& proxy);
    // Opens the proxy's session in the background and tells the application its state when it is
    // known, so "connected" follows the tunnel's answer rather than a fixed wait.
    void connectInBackground(std::shared_ptr<q9::Proxy> proxy);
    void onProxyError(const Error& err, const std::string& network, const std::string& address);
    std::chrono::steady_clock::time_point now() const;
    std::int64_t readStartAt() const;

    Deps deps_;
    std::mutex operationMu_;
    mutable std::shared_mutex stateMu_;
    std::int64_t startAt_ = 0;
    std::shared_ptr<q9::Proxy> currentProxy_;
    std::atomic<bool> running_{false};
    std::mutex proxyOpMu_;
    std::optional<std::chrono::steady_clock::time_point> lastSwitchAt_;
    std::optional<std::chrono::steady_clock::time_point> lastReconnectAt_;
};

// "fatal", "temporary", "auth" or "unknown".
std::string_view CategoryText(q9::ErrorCategory c);

}  // namespace tavro::vpn
