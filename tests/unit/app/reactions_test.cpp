/*
 * Checks how the callbacks for a network change, a wake from sleep and a lost desktop process act
 * on the VPN. The fixture gives each callback a source that returns the same FakeVpn, and gives
 * the wake callback a wait function that records instead of sleeping. Fake and wait write into one
 * list, so the tests can compare the full order of steps. When the VPN is not running, the
 * callbacks must leave that list empty.
 */
#include "app/reactions.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "vpn/vpn_control.hpp"

namespace tavro::app {
namespace {

struct FakeVpn : vpn::VpnControl {
    std::mutex mu;
    std::vector<std::string> calls;
    // Set by the tests alone; Start() and Stop() do not change it.
    bool running = true;
    Result<> startResult{}, stopResult{}, reconnectResult{};

    void note(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    // Not recorded, so an empty call list still means "no action" although the state was queried.
    bool Running() override { return running; }
    Result<> Start() override {
        note("start");
        return startResult;
    }
    Result<> Stop() override {
        note("stop");
        return stopResult;
    }
    Result<> Reconnect() override {
        note("reconnect");
        return reconnectResult;
    }
    void ResetProxyHealth() override { note("reset"); }
};

struct MonitorCallbacks : ::testing::Test {
    std::shared_ptr<FakeVpn> vpn = std::make_shared<FakeVpn>();
    tavro::test::ScopedLogCapture log;
    std::vector<std::chrono::milliseconds> waits;
    VpnSource source() {
        // Copies the shared pointer, so a callback keeps the fake alive without depending on the
        // fixture.
        return [vpn = vpn] { return std::shared_ptr<vpn::VpnControl>(vpn); };
    }
    std::function<void()> wake() {
        // The delay is stored and not waited for, so the three-second pause costs no test time.
        // The lambda uses the fixture, so the callback must not outlive it.
        return MakeWakeCallback(source(), [this](std::chrono::milliseconds d) {
            vpn->note("wait");
            waits.push_back(d);
        });
    }
};

using Calls = std::vector<std::string>;

TEST_F(MonitorCallbacks, NetworkChangeResetsHealthThenReconnects) {
    MakeNetworkChangeCallback(source())();
    EXPECT_EQ(vpn->calls, (Calls{"reset", "reconnect"}));
    EXPECT_TRUE(
        log->Contains("[desktop-ws] Physical network interface changed, triggering reconnect"));
    // Only the calls are cleared between the steps, not the log. Each later log check therefore
    // looks for a text that the earlier steps do not produce.
    vpn->calls.clear();
    vpn->reconnectResult = fail("no tunnel");
    MakeNetworkChangeCallback(source())();
    EXPECT_TRUE(log->Contains("[desktop-ws] Failed to reconnect after network change: no tunnel"));
    vpn->calls.clear();
    vpn->running = false;
    MakeNetworkChangeCallback(source())();
    EXPECT_TRUE(vpn->calls.empty());
}

TEST_F(MonitorCallbacks, WakeRestartsARunningVpn) {
    wake()();
    // Proxy health is reset only after a successful start, whereas after a network change it is
    // reset before the reconnect.
    EXPECT_EQ(vpn->calls, (Calls{"stop", "wait", "start", "reset"}));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], std::chrono::seconds(3));
    EXPECT_TRUE(log->Contains("[desktop-ws] Power wake callback triggered, running=true"));
    EXPECT_TRUE(log->Contains("[desktop-ws] VPN restarted successfully after wake"));
}

TEST_F(MonitorCallbacks, WakeStepsStopAtTheFirstFailure) {
    vpn->stopResult = fail("busy");
    wake()();
    // A failed stop ends the sequence before the wait, so no start is tried on a VPN that may
    // still be up.
    EXPECT_EQ(vpn->calls, (Calls{"stop"}));
    EXPECT_TRUE(log->Contains("[desktop-ws] Failed to stop VPN after wake: busy"));
    vpn->calls.clear();
    // The stop has to succeed again, or the start failure could not be reached.
    vpn->stopResult = {};
    vpn->startResult = fail("no tunnel");
    wake()();
    EXPECT_EQ(vpn->calls, (Calls{"stop", "wait", "start"}));
    EXPECT_TRUE(log->Contains("[desktop-ws] Failed to start VPN after wake: no tunnel"));
    vpn->calls.clear();
    vpn->running = false;
    wake()();
    EXPECT_TRUE(vpn->calls.empty());
    EXPECT_TRUE(log->Contains("[desktop-ws] Power wake callback triggered, running=false"));
    EXPECT_TRUE(log->Contains("[desktop-ws] VPN not running, skip restart after wake"));
}

TEST_F(MonitorCallbacks, DesktopLossStopsARunningVpn) {
    MakeProcessLostCallback(source(), kDesktopProcessName)();
    EXPECT_EQ(vpn->calls, (Calls{"stop"}));
    EXPECT_TRUE(
        log->Contains("[desktop-ws] Desktop process 'tavro-desktop' lost, stopping VPN..."));
    EXPECT_TRUE(log->Contains("[desktop-ws] VPN stopped successfully after desktop process lost"));
    vpn->calls.clear();
    vpn->stopResult = fail("stuck");
    MakeProcessLostCallback(source(), kDesktopProcessName)();
    EXPECT_TRUE(log->Contains("[desktop-ws] Failed to stop VPN after desktop process lost: stuck"));
    vpn->calls.clear();
    vpn->running = false;
    MakeProcessLostCallback(source(), kDesktopProcessName)();
    EXPECT_TRUE(vpn->calls.empty());
}

TEST(VpnControlStandIn, IsNotRunningUntilTheManagerInstallsItself) {
    // Expected as long as nothing has installed a real control in this process: callers get a
    // usable object, not null, and starting it reports a failure.
    auto c = vpn::GetVpnControl();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->Running());
    EXPECT_FALSE(c->Start());
}

}  // namespace
}  // namespace tavro::app
