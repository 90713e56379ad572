/*
 * Drives the VPN's life cycle: it picks a tunnel, builds a proxy, hands it to the capture side and
 * reports state changes through an event sink. Start and Stop run one at a time under
 * operationMu_, while Reconnect and the auto-switch window share proxyOpMu_. stateMu_ covers only
 * short reads and writes of the start time and current proxy, not calls into the proxy or the
 * capture side. The reported state is mostly derived on demand from running_ and the proxy's
 * session. Callbacks and background connects hold the manager weakly, so they cannot prolong its
 * life.
 */
#include "vpn/vpn_manager.hpp"

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/ranges.h>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "q9/errors.hpp"

namespace tavro::vpn {

namespace {

constexpr std::string_view kStatusEvent = "control-status-change";

// "connecting" counts too: the flag says the service is switched on, not that traffic already
// flows. "disconnecting" is absent, so callers reporting that state pass the flag themselves.
bool CountsAsRunning(std::string_view state) {
    return state == "connecting" || state == "connected" || state == "reconnecting";
}

}  // namespace

ojson VpnStatus::ToJson() const {
    ojson j = ojson::object();
    j["state"] = state;
    j["running"] = running;
    j["startAt"] = startAt;
    return j;
}

// The capture side is kept as a plain pointer and must outlive the manager. The active tunnel is
// looked up in the configuration at each call, so a new choice takes effect at the next start.
VPNManager::Deps VPNManager::DefaultDeps(Capture& capture, EventSink events, ProxyMaker makeProxy) {
    Deps d;
    d.capture = &capture;
    d.events = std::move(events);
    d.makeProxy = std::move(makeProxy);
    d.activeTunnel = []() -> std::optional<std::string> {
        auto cfg = config::GetConfig();
        if (!cfg.Q9.ActiveTunnel) return std::nullopt;
        return cfg.Q9.ActiveTunnel->Name;
    };
    d.selectTunnel = [] { return config::SelectTunnel(); };
    return d;
}

// The callbacks rely on weak_from_this(), which gives an empty pointer unless a shared_ptr already
// owns the object; creating instances here ensures that.
std::shared_ptr<VPNManager> VPNManager::New(Deps deps) {
    auto m = std::shared_ptr<VPNManager>(new VPNManager(std::move(deps)));
    log::Info("[VPNManager] Global instance created");
    return m;
}

VPNManager::VPNManager(Deps deps) : deps_(std::move(deps)) {}

VPNManager::~VPNManager() = default;

// A monotonic clock keeps changes of the wall clock from stretching or cutting short the throttle
// windows. A clock supplied in deps_ takes its place.
std::chrono::steady_clock::time_point VPNManager::now() const {
    return deps_.now ? deps_.now() : std::chrono::steady_clock::now();
}

std::int64_t VPNManager::readStartAt() const {
    std::shared_lock lk(stateMu_);
    return startAt_;
}

// Takes the state from the caller because "error" and "disconnecting" are moments that GetStatus
// never yields. Without a sink nothing is sent.
void VPNManager::push(std::string_view state, bool running, std::int64_t startAt) {
    if (!deps_.events) return;
    deps_.events(kStatusEvent, VpnStatus{std::string(state), running, startAt}.ToJson());
}

void VPNManager::pushStatus() {
    auto s = GetStatus();
    push(s.state, s.running, s.startAt);
}

// Takes back the two marks Start sets early. A proxy that was already built has to be let go
// separately, through releaseProxy.
void VPNManager::reset() {
    running_ = false;
    std::unique_lock lk(stateMu_);
    startAt_ = 0;
}

void VPNManager::releaseProxy(const std::shared_ptr<q9::Proxy>& proxy) {
    if (!proxy) return;
    // A start that failed keeps nothing: the proxy's sessions would otherwise dial the server in
    // the background until the next start.
    deps_.capture->SetProxy(nullptr);
    proxy->Close();
    std::unique_lock lk(stateMu_);
    // Cleared only if it is still this proxy, so one installed by a reconnect in the meantime is
    // kept.
    if (currentProxy_ == proxy) currentProxy_.reset();
}

// Success means the capture side is up, not that the session is connected. A second caller waits
// for operationMu_, then finds running_ set and returns success without doing anything. Each
// failure clears the early marks, pushes "error" and returns the cause; once the proxy exists, it
// must be released as well.
Result<> VPNManager::Start() {
    log::Info("[VPNManager] Starting VPN service");
    std::lock_guard op(operationMu_);
    if (running_) {
        log::Warn("[VPNManager] Service already running, skipping startup");
        return {};
    }
    // Whole seconds since the Unix epoch from the wall clock, because this value goes out in
    // status events; the steady clock has no calendar meaning.
    std::int64_t startAt = deps_.unixNow ? deps_.unixNow()
                                         : std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
    {
        std::unique_lock lk(stateMu_);
        startAt_ = startAt;
    }
    // From here GetStatus stops answering "disconnected", though the tunnel has yet to be chosen.
    running_ = true;
    push("connecting", true, startAt);

    auto active = deps_.activeTunnel ? deps_.activeTunnel() : std::nullopt;
    if (!active) {
        log::Error("[VPNManager] No active tunnel in config - tunnel must be set by frontend");
        reset();
        push("error", false, 0);
        return fail("no active tunnel configured - please select a server first");
    }
    log::Info("[VPNManager] Using active tunnel from config: {}", *active);
    log::Debug("[VPNManager] Getting tunnel connection info");
    auto sel = deps_.selectTunnel();
    if (!sel) {
        log::Error("[VPNManager] Failed to get tunnel connection: {}", sel.error());
        reset();
        push("error", false, 0);
        return failWrap("failed to get tunnel connection", sel.error());
    }
    log::Info("[VPNManager] Tunnel: {}, addrs: [{}]", sel->Tunnel.Name, fmt::join(sel->Addrs, " "));

    log::Debug("[VPNManager] Creating Proxy");
    auto proxy = deps_.makeProxy(sel->AuthURL, sel->Addrs);
    {
        std::unique_lock lk(stateMu_);
        currentProxy_ = proxy;
    }
    // The handler goes in before the capture side can dial through the proxy, so even its first
    // error is noticed.
    installErrorHandler(proxy);
    deps_.capture->SetProxy(proxy);

    // operationMu_ stays held during the delay, so a Stop called now waits until the start has
    // finished.
    if (deps_.startDelay.count() > 0) std::this_thread::sleep_for(deps_.startDelay);

    log::Debug("[VPNManager] Starting TUN device");
    if (auto r = deps_.capture->Start(); !r) {
        log::Error("[VPNManager] Failed to start TUN: {}", r.error());
        // running_ goes false before the proxy is closed, so a switch error raised by the closing
        // makes TryAutoSwitch return without pushing a status over the "error" below.
        reset();
        releaseProxy(proxy);
        push("error", false, 0);
        return std::unexpected(r.error());
    }
    log::Info("[VPNManager] VPN service started successfully");
    // What the tunnel really is, not a hopeful "connected": "connecting" until the session is
    // up, and the background connect pushes the state again as soon as it is known.
    pushStatus();
    connectInBackground(proxy);
    return {};
}

// The coroutine owns the proxy, which therefore survives until Connect returns, but it locks the
// manager only afterwards. The caller does not wait for the outcome.
void VPNManager::connectInBackground(std::shared_ptr<q9::Proxy> proxy) {
    std::weak_ptr<VPNManager> weak = weak_from_this();
    boost::asio::co_spawn(
        runtime::Io(),
        [proxy, weak]() -> boost::asio::awaitable<void> {
            auto r = co_await proxy->Connect();
            auto self = weak.lock();
            // The service may have been stopped, or given another proxy, while the connect was
            // pending. The result of a superseded proxy must not trigger a status event.
            if (!self || !self->Running() || self->CurrentProxy() != proxy) co_return;
            // A failed first connect does not undo the start; it is logged and the capture side
            // stays up.
            if (!r) {
                log::Warn("[VPNManager] Tunnel session not up yet: {}", r.error());
                co_return;
            }
            self->pushStatus();
        },
        boost::asio::detached);
}

// Works from the outside in: the capture side stops first, so no new traffic arrives, then the
// proxy is closed and detached, and the shared state is cleared last. Stopping a stopped service
// succeeds.
Result<> VPNManager::Stop() {
    log::Info("[VPNManager] Stopping VPN service");
    std::lock_guard op(operationMu_);
    if (!running_) {
        log::Warn("[VPNManager] Service already stopped, skipping");
        return {};
    }
    push("disconnecting", true, readStartAt());
    // Cleared before the teardown, so a Reconnect or switch error that checks it from here on does
    // nothing.
    running_ = false;
    log::Debug("[VPNManager] Stopping TUN device");
    if (auto r = deps_.capture->Stop(); !r) {
        log::Error("[VPNManager] Failed to stop TUN: {}", r.error());
        return std::unexpected(r.error());
    }
    // This copy keeps the proxy alive past the reset below, so its destructor does not run under
    // stateMu_.
    auto proxy = CurrentProxy();
    if (proxy) {
        log::Debug("[VPNManager] Closing Proxy and removing bypass routes");
        proxy->Close();
    }
    log::Debug("[VPNManager] Clearing Proxy");
    deps_.capture->SetProxy(nullptr);
    {
        std::unique_lock lk(stateMu_);
        currentProxy_.reset();
        startAt_ = 0;
    }
    log::Info("[VPNManager] VPN service stopped successfully");
    push("disconnected", false, 0);
    return {};
}

// Swaps in a fresh proxy while the service stays on and keeps its start time. It takes proxyOpMu_,
// not operationMu_, so it does not queue behind Start or Stop. Throttled calls and calls while
// stopped return success, so success does not prove that a reconnect took place.
Result<> VPNManager::Reconnect() {
    std::lock_guard op(proxyOpMu_);
    auto t = now();
    // With a throttle of 3 s, say, and calls at 0 s, 2 s and 4 s, the second is dropped without
    // moving the mark, and the third, 4 s after the first, goes through.
    if (lastReconnectAt_ && t - *lastReconnectAt_ < deps_.reconnectThrottle) {
        auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(t - *lastReconnectAt_);
        log::Warn("[VPNManager] Reconnect throttled (last: {}ms ago)", ago.count());
        return {};
    }
    // Set before the work, so an attempt that fails uses up the window too.
    lastReconnectAt_ = t;
    if (!running_) {
        log::Debug("[VPNManager] Service not running, skip reconnect");
        return {};
    }
    log::Info("[VPNManager] Network changed, triggering reconnect");
    std::int64_t startAt;
    std::shared_ptr<q9::Proxy> old;
    {
        std::shared_lock lk(stateMu_);
        startAt = startAt_;
        old = currentProxy_;
    }
    push("reconnecting", true, startAt);
    auto fresh = deps_.capture->ForceReconnect(old);
    if (!fresh) {
        log::Error("[VPNManager] Reconnect failed: {}", fresh.error());
        // The state the tunnel is really in, not "connected" regardless.
        pushStatus();
        return std::unexpected(fresh.error());
    }
    auto proxy = *fresh;
    // The error callback belongs to one proxy object, so the replacement needs its own before it
    // is put to use.
    installErrorHandler(proxy);
    {
        std::unique_lock lk(stateMu_);
        currentProxy_ = proxy;
    }
    deps_.capture->SetProxy(proxy);
    // Closing goes to the blocking pool so the caller need not wait, and the lambda keeps the old
    // proxy alive until then. If the capture side returned the same proxy, closing would cut the
    // sessions now in use.
    if (old && old != proxy) {
        boost::asio::post(runtime::Blocking(), [old] {
            old->ForceCloseSessions();
            log::Debug("[VPNManager] Old proxy sessions cleaned up");
        });
    }
    // Runs after currentProxy_ has been replaced, so the state comes from the fresh proxy.
    pushStatus();
    connectInBackground(proxy);
    log::Info("[VPNManager] Reconnect completed successfully");
    return {};
}

void VPNManager::ResetProxyHealth() {
    if (!running_) return;
    auto proxy = CurrentProxy();
    if (!proxy) return;
    log::Info("[VPNManager] Resetting proxy health status due to network change");
    proxy->ResetHealth();
}

// The manager owns the proxy and the proxy holds this callback; a strong pointer here would form a
// cycle that keeps both alive.
void VPNManager::installErrorHandler(const std::shared_ptr<q9::Proxy>& proxy) {
    std::weak_ptr<VPNManager> weak = weak_from_this();
    proxy->SetErrorCallback([weak](Error err, std::string network, std::string address) {
        if (auto self = weak.lock()) self->onProxyError(err, network, address);
    });
}

void VPNManager::onProxyError(const Error& err, const std::string& network, const std::string& address) {
    log::Warn("[VPNManager] Proxy error detected: {}, network: {}, address: {}", err, network, address);
    // Other errors end with the log line above.
    if (q9::IsSwitchServiceError(err)) {
        log::Warn("[VPNManager] Detected switch service error, attempting auto-switch");
        TryAutoSwitch();
    }
}

// Selects no other tunnel itself: at most once per switchWindow it pushes the present status again
// and leaves retrying to the proxy.
void VPNManager::TryAutoSwitch() {
    {
        // The lock covers only the window check, so of several errors arriving together one
        // passes, and the status is read and pushed without it.
        std::lock_guard op(proxyOpMu_);
        auto t = now();
        if (lastSwitchAt_ && t - *lastSwitchAt_ < deps_.switchWindow) return;
        lastSwitchAt_ = t;
    }
    if (!running_) return;
    log::Warn("[VPNManager] Connection errors detected, proxy will retry automatically");
    auto s = GetStatus();
    push(s.state, s.state == "disconnecting" || CountsAsRunning(s.state), readStartAt());
}

// Copies the start time and proxy under one lock so they match, then queries the proxy with the
// lock released. A stopped service is "disconnected" whatever its proxy says. While running, a
// missing proxy or any status besides Connected and Reconnecting reads as "connecting".
VpnStatus VPNManager::GetStatus() const {
    std::int64_t startAt;
    std::shared_ptr<q9::Proxy> proxy;
    {
        std::shared_lock lk(stateMu_);
        startAt = startAt_;
        proxy = currentProxy_;
    }
    std::string state;
    if (!running_) {
        state = "disconnected";
    } else {
        state = "connecting";
        if (proxy) {
            switch (proxy->GetVirtualConnStatus()) {
                case q9::VirtualConnStatus::Connected: state = "connected"; break;
                case q9::VirtualConnStatus::Reconnecting: state = "reconnecting"; break;
                default: break;
            }
        }
    }
    return VpnStatus{state, CountsAsRunning(state), startAt};
}

std::shared_ptr<q9::Proxy> VPNManager::CurrentProxy() const {
    std::shared_lock lk(stateMu_);
    return currentProxy_;
}

// These words go out in "connection-error" events, so changing one changes what listeners receive.
std::string_view CategoryText(q9::ErrorCategory c) {
    switch (c) {
        case q9::ErrorCategory::Fatal: return "fatal";
        case q9::ErrorCategory::Temporary: return "temporary";
        case q9::ErrorCategory::Auth: return "auth";
        default: return "unknown";
    }
}

// The auth, connection and address listeners forward events whether or not the service runs; the
// multipath listener speaks only while it runs.
void VPNManager::WatchNotifications(q9::TunnelNotifications& notes) {
    // Each listener holds the manager weakly: once it is gone, the notifications fall silent.
    std::weak_ptr<VPNManager> weak = weak_from_this();
    // Returns a copy of the sink, so it can still be called if the manager goes away right after.
    // An empty result means the manager is gone or has no sink.
    auto sinkOf = [](const std::weak_ptr<VPNManager>& w) -> EventSink {
        auto self = w.lock();
        return self ? self->deps_.events : EventSink();
    };
    notes.SetAuthErrorCallback([weak, sinkOf](int code) {
        auto sink = sinkOf(weak);
        if (!sink) return;
        // Codes other than 401 and 402 raise no event.
        if (code == 401) {
            sink("auth-status-change", ojson{{"isAuthenticated", false}});
            log::Warn("[control] Q9 auth error 401: Token invalid, broadcasting auth failure");
        } else if (code == 402) {
            sink("membership-status-change", ojson{{"isExpired", true}});
            log::Warn("[control] Q9 auth error 402: Membership expired, broadcasting membership failure");
        }
    });
    notes.SetConnectionErrorCallback([weak, sinkOf](q9::ErrorCategory category, Error err, std::string address,
                                                    int retries) {
        auto sink = sinkOf(weak);
        if (!sink) return;
        ojson d = ojson::object();
        d["category"] = CategoryText(category);
        d["error"] = err.message;
        d["address"] = address;
        d["retries"] = retries;
        sink("connection-error", std::move(d));
        log::Warn("[control] Connection error: category={}, address={}, retries={}, error={}",
                  CategoryText(category), address, retries, err);
    });
    notes.SetAllAddrsFailedCallback([weak, sinkOf](std::vector<std::string> addrs, Error last, int totalTries) {
        auto sink = sinkOf(weak);
        if (!sink) return;
        ojson d = ojson::object();
        d["addrs"] = addrs;
        d["last_error"] = last.message;
        d["total_tries"] = totalTries;
        // A constant, not worked out from totalTries.
        d["will_retry"] = true;
        sink("all-addrs-failed", std::move(d));
        log::Warn("[control] All addresses failed: addrs={}, totalTries={}, lastError={}", addrs.size(),
                  totalTries, last);
    });
    notes.SetMultipathStateChangeCallback([weak](q9::MultipathState from, q9::MultipathState to) {
        auto self = weak.lock();
        if (!self || !self->Running()) return;
        std::string_view conn = to == q9::MultipathState::Normal       ? "connected"
                                : to == q9::MultipathState::Recovering ? "reconnecting"
                                                                       : "disconnected";
        // conn is only logged, while state is what listeners get. A multipath state other than
        // Normal or Recovering is logged as "disconnected" but reported as "connecting", because
        // the service itself is still on.
        std::string_view state = conn == "connected"      ? "connected"
                                 : conn == "reconnecting" ? "reconnecting"
                                                          : "connecting";
        auto startAt = self->readStartAt();
        log::Debug("[control] Multipath state change: {} -> {} (VirtualConnStatus={}, ServiceState={})",
                   q9::ToString(from), q9::ToString(to), conn, state);
        self->push(state, true, startAt);
    });
}

}  // namespace tavro::vpn
