// The session actions as the desktop application sees them: "start" and "stop" answer at once
// and work in the background, "status" reports the manager, "fix_network" stops a running VPN
// before it repairs and tells a failed repair apart.
#include "control/handlers_vpn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/router.hpp"
#include "support/fake_capture.hpp"

namespace tavro::control {
namespace {

using namespace std::chrono_literals;

struct VpnActions : ::testing::Test {
    vpn::test::FakeCapture capture;
    std::shared_ptr<vpn::VPNManager> manager;
    ActionTable table;
    std::atomic<int> repairs{0};
    Result<> repairResult{};

    void SetUp() override {
        vpn::VPNManager::Deps d;
        d.capture = &capture;
        d.makeProxy = [](const std::string& url, const std::vector<std::string>& addrs) {
            return q9::NewProxy(url, addrs);
        };
        d.activeTunnel = [] { return std::optional<std::string>("home"); };
        d.selectTunnel = []() -> Result<config::TunnelSelection> {
            return config::TunnelSelection{{"id", "home", ""}, "q9wss://t", {}};
        };
        d.startDelay = 0ms;
        manager = vpn::VPNManager::New(d);
        RegisterVpnHandlers(table, manager, [this]() -> Result<> {
            ++repairs;
            return repairResult;
        });
    }

    bool waitRunning(bool want) {
        for (int i = 0; i < 200; ++i) {
            if (manager->Running() == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(VpnActions, StartAndStopAnswerAtOnceAndActInTheBackground) {
    SResponse r = execAction(table, "start", nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "VPN start request accepted");
    EXPECT_EQ(r.data, (ojson{{"accepted", true},
                             {"message", "VPN is starting, status updates will be sent via control-status-change events"}}));
    ASSERT_TRUE(waitRunning(true));
    SResponse s = execAction(table, "status", nullptr);
    EXPECT_EQ(s.message, "Status retrieved successfully");
    EXPECT_EQ(s.data["state"], "connecting");
    EXPECT_EQ(s.data["running"], true);

    r = execAction(table, "stop", nullptr);
    EXPECT_EQ(r.message, "VPN stop request accepted");
    EXPECT_EQ(r.data["message"], "VPN is stopping, status updates will be sent via control-status-change events");
    // The stop runs in the background: "running" falls first, "startAt" is cleared at its end.
    const ojson stopped{{"state", "disconnected"}, {"running", false}, {"startAt", 0}};
    ojson last;
    for (int i = 0; i < 200 && (last = execAction(table, "status", nullptr).data) != stopped; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(last, stopped);
}

TEST_F(VpnActions, FixNetworkStopsFirstAndReportsTheRepair) {
    ASSERT_TRUE(manager->Start());
    SResponse r = execAction(table, "fix_network", nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "网络修复成功");
    EXPECT_FALSE(manager->Running());
    EXPECT_EQ(capture.stops, 1);
    EXPECT_EQ(repairs, 1);

    repairResult = fail("the system resolver could not be restored");
    r = execAction(table, "fix_network", nullptr);
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.message, "网络修复失败");
    EXPECT_EQ(capture.stops, 1);  // not running: nothing to stop
    EXPECT_EQ(repairs, 2);
}

}  // namespace
}  // namespace tavro::control
