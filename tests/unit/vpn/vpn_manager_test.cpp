// The VPN manager's session life against a fake capture side: the events the desktop application
// sees for each start, stop and reconnect, the throttles, the release of a failed start's proxy,
// the tunnel notifications, and "connected" only once a real tunnel server has answered.
#include "vpn/vpn_manager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_capture.hpp"
#include "support/q9_tunnel_harness.hpp"

namespace tavro::vpn {
namespace {

using namespace std::chrono_literals;
using test::FakeCapture;

struct Recorder {
    std::mutex mu;
    std::vector<std::pair<std::string, ojson>> events;
    VPNManager::EventSink sink() {
        return [this](std::string_view name, ojson data) {
            std::lock_guard lk(mu);
            events.emplace_back(std::string(name), std::move(data));
        };
    }
    std::vector<std::string> states() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& [n, d] : events)
            if (n == "control-status-change") out.push_back(d["state"].get<std::string>());
        return out;
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return events.size();
    }
};

// A manager over fakes: capture side, events, clocks, configuration.
struct Rig {
    FakeCapture capture;
    Recorder rec;
    std::chrono::steady_clock::time_point clock{};
    std::optional<std::string> active = "home";
    Result<config::TunnelSelection> selection = config::TunnelSelection{{"id", "home", "q9wss://x"}, "q9wss://t", {}};
    std::vector<std::shared_ptr<q9::Proxy>> built;

    std::shared_ptr<VPNManager> Make() {
        VPNManager::Deps d;
        d.capture = &capture;
        d.events = rec.sink();
        // Without addresses the proxy has no dialer: it reports "disconnected" and never dials.
        d.makeProxy = [this](const std::string& url, const std::vector<std::string>& addrs) {
            built.push_back(q9::NewProxy(url, addrs));
            return built.back();
        };
        d.activeTunnel = [this] { return active; };
        d.selectTunnel = [this] { return selection; };
        d.startDelay = 0ms;
        d.now = [this] { return clock; };
        d.unixNow = [] { return std::int64_t{1700000000}; };
        return VPNManager::New(d);
    }
};

struct ManagerTest : ::testing::Test, Rig {};

TEST_F(ManagerTest, StartFailuresEndInErrorAndKeepNothing) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        const char* error;
    };
    std::vector<Case> cases = {
        {"no active tunnel", [](Rig& t) { t.active.reset(); },
         "no active tunnel configured - please select a server first"},
        {"selection fails", [](Rig& t) { t.selection = fail("tunnel or URL is empty"); },
         "failed to get tunnel connection: tunnel or URL is empty"},
        {"device fails", [](Rig& t) { t.capture.startResult = fail("open /dev/net/tun: denied"); },
         "open /dev/net/tun: denied"},
    };
    for (const auto& c : cases) {
        Rig t;
        c.arrange(t);
        auto m = t.Make();
        auto r = m->Start();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.error) << c.what;
        EXPECT_EQ(t.rec.states(), (std::vector<std::string>{"connecting", "error"})) << c.what;
        std::lock_guard lk(t.rec.mu);
        EXPECT_EQ(t.rec.events.back().second, (ojson{{"state", "error"}, {"running", false}, {"startAt", 0}}))
            << c.what;
        EXPECT_FALSE(m->Running()) << c.what;
        // A failed start releases the proxy it built: nothing keeps dialing the server.
        EXPECT_EQ(m->CurrentProxy(), nullptr) << c.what;
        EXPECT_EQ(t.capture.proxy, nullptr) << c.what;
        for (auto& p : t.built) EXPECT_TRUE(p->dialer().IsClosed()) << c.what;
    }
}

TEST_F(ManagerTest, ASessionFromStartToStop) {
    auto m = Make();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(m->Start());  // already running: nothing pushed
    EXPECT_EQ(capture.starts, 1);
    // Without an answering tunnel the application is told "connecting", never "connected".
    EXPECT_EQ(rec.states(), (std::vector<std::string>{"connecting", "connecting"}));
    EXPECT_EQ(m->GetStatus().state, "connecting");
    EXPECT_TRUE(m->GetStatus().running);
    EXPECT_EQ(capture.proxy, built.at(0));

    ASSERT_TRUE(m->Stop());
    ASSERT_TRUE(m->Stop());  // already stopped: nothing pushed
    EXPECT_EQ(capture.stops, 1);
    EXPECT_EQ(rec.states(),
              (std::vector<std::string>{"connecting", "connecting", "disconnecting", "disconnected"}));
    std::lock_guard lk(rec.mu);
    // One session, one startAt, from "connecting" to "disconnecting".
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rec.events[i].second["startAt"], 1700000000);
    EXPECT_EQ(rec.events[3].second, (ojson{{"state", "disconnected"}, {"running", false}, {"startAt", 0}}));
    EXPECT_EQ(capture.proxy, nullptr);
    EXPECT_TRUE(built.at(0)->dialer().IsClosed());
}

TEST_F(ManagerTest, ReconnectIsThrottledForFiveSecondsEvenWhileStopped) {
    auto m = Make();
    capture.nextProxy = [] { return q9::NewProxy("q9wss://t", {}); };
    ASSERT_TRUE(m->Reconnect());  // stopped: only opens the window
    EXPECT_EQ(rec.size(), 0u);
    ASSERT_TRUE(m->Start());
    clock += 3s;
    ASSERT_TRUE(m->Reconnect());  // throttled
    EXPECT_EQ(capture.reconnects, 0);
    clock += 2s;
    ASSERT_TRUE(m->Reconnect());
    EXPECT_EQ(capture.reconnects, 1);
    EXPECT_EQ(rec.states(), (std::vector<std::string>{"connecting", "connecting", "reconnecting", "connecting"}));
    EXPECT_NE(m->CurrentProxy(), built.at(0));
    EXPECT_EQ(capture.proxy, m->CurrentProxy());

    // A failed reconnect keeps the old proxy and reports the real state, not "connected".
    capture.nextProxy = nullptr;
    auto before = m->CurrentProxy();
    clock += 5s;
    EXPECT_FALSE(m->Reconnect());
    EXPECT_EQ(m->CurrentProxy(), before);
    EXPECT_EQ(rec.states().back(), "connecting");
}

TEST_F(ManagerTest, SwitchErrorsPushOneStatusPerFifteenSeconds) {
    auto m = Make();
    ASSERT_TRUE(m->Start());
    auto n = rec.size();
    for (int i = 0; i < 10; ++i) {
        m->TryAutoSwitch();
        clock += 1s;
    }
    EXPECT_EQ(rec.size(), n + 1);
    clock += 5s;
    m->TryAutoSwitch();
    EXPECT_EQ(rec.size(), n + 2);
}

TEST_F(ManagerTest, TunnelNotificationsBecomeEvents) {
    auto m = Make();
    auto notes = std::make_shared<q9::TunnelNotifications>();
    m->WatchNotifications(*notes);
    auto waitFor = [&](std::size_t n) {
        for (int i = 0; i < 200 && rec.size() < n; ++i) std::this_thread::sleep_for(10ms);
        return rec.size();
    };
    notes->triggerAuthErrorCallback(403);  // ignored
    notes->triggerAuthErrorCallback(401);
    ASSERT_EQ(waitFor(1), 1u);
    notes->triggerAuthErrorCallback(402);
    ASSERT_EQ(waitFor(2), 2u);
    // Not running: a state change is not the application's business.
    notes->triggerMultipathStateChangeCallback(q9::MultipathState::Normal, q9::MultipathState::Degraded);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(m->Start());
    auto n = rec.size();
    notes->triggerMultipathStateChangeCallback(q9::MultipathState::Normal, q9::MultipathState::Degraded);
    ASSERT_EQ(waitFor(n + 1), n + 1);
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.events[0], (std::pair<std::string, ojson>{"auth-status-change", {{"isAuthenticated", false}}}));
    EXPECT_EQ(rec.events[1], (std::pair<std::string, ojson>{"membership-status-change", {{"isExpired", true}}}));
    EXPECT_EQ(rec.events.back().second,
              (ojson{{"state", "connecting"}, {"running", true}, {"startAt", 1700000000}}));
    EXPECT_EQ(CategoryText(q9::ErrorCategory::Fatal), "fatal");
    EXPECT_EQ(CategoryText(static_cast<q9::ErrorCategory>(9)), "unknown");
}

class ManagerWithServer : public q9::test::TunnelHarness {
  protected:
    FakeCapture capture;
    Recorder rec;
};

TEST_F(ManagerWithServer, ConnectedFollowsTheTunnelsAnswer) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    VPNManager::Deps d;
    d.capture = &capture;
    d.events = rec.sink();
    d.makeProxy = [this](const std::string& url, const std::vector<std::string>& addrs) {
        return q9::NewProxy(url, addrs, Options());
    };
    d.activeTunnel = [] { return std::optional<std::string>("test"); };
    d.selectTunnel = [this]() -> Result<config::TunnelSelection> {
        return config::TunnelSelection{{"id", "test", ""}, "q9wss://dev:token@tunnel.test", server->ListenAddrs()};
    };
    d.startDelay = 0ms;
    auto m = VPNManager::New(d);
    onTearDown = [m] { m->Stop(); };
    ASSERT_TRUE(m->Start());
    EXPECT_TRUE(WaitFor([&] { return !rec.states().empty() && rec.states().back() == "connected"; }));
    auto states = rec.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "connecting");
    EXPECT_EQ(m->GetStatus().state, "connected");
}

}  // namespace
}  // namespace tavro::vpn
