/*
 * Checks that the speedtest action answers at once and delivers its outcome later as a pushed
 * event. The fixture sends pushed messages to an Events collector, call() registers the handler
 * with a given Runner in a fresh table, and the tests then wait on the collector by event name.
 * One test uses a closed port and one a local server process, while the last checks the event data
 * builders without running anything.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "control/handlers_speedtest.hpp"
#include "control/router.hpp"
#include "support/scoped.hpp"
#include "support/speedtest_server.hpp"
#include "support/test_util.hpp"

namespace tavro::control {
namespace {

using namespace std::chrono_literals;

// Pushed events by name, for a test to wait on.
class Events {
public:
    // Tests run in the background, so events can arrive while the test thread waits. Parsing comes
    // before the lock, which keeps the locked part short.
    void Add(const std::string& text) {
        auto j = json::parse(text);
        std::lock_guard lk(mu_);
        // Both vectors grow under the same lock, so index i means the same event in texts_ and
        // names_. Wait relies on that.
        texts_.push_back(text);
        names_.push_back(j["content"]["name"].get<std::string>());
        cv_.notify_all();
    }
    // The raw texts of the first `n` events called `name`, waiting up to 30 s for them.
    std::vector<std::string> Wait(const std::string& name, std::size_t n) {
        std::unique_lock lk(mu_);
        std::vector<std::string> out;
        cv_.wait_for(lk, 30s, [&] {
            // The condition is evaluated again on each wake-up, so the list is rebuilt from the
            // start. Without this, events found earlier would be counted twice.
            out.clear();
            for (std::size_t i = 0; i < names_.size(); ++i) {
                if (names_[i] == name) out.push_back(texts_[i]);
            }
            return out.size() >= n;
        });
        // After a timeout this holds whatever had arrived, possibly fewer than n, so callers
        // assert the size before they index into it.
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> texts_, names_;
};

class SpeedtestHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds its own reference to the collector, so a push still under way when the
        // fixture is destroyed finds it alive.
        SetMessagePusher([ev = events_](std::string text) { ev->Add(text); });
    }
    void TearDown() override { SetMessagePusher(nullptr); }

    // The table is gone when this returns, though a started test goes on. The caller therefore
    // keeps the runner and stops it at the end.
    SResponse call(const std::shared_ptr<speedtest::Runner>& runner, const char* params) {
        ActionTable table;
        RegisterSpeedtestHandlers(table, runner);
        return execAction(table, "speedtest", json::parse(params));
    }

    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(SpeedtestHandlerTest, AnswersAtOnceAndEveryStartedTestEndsInACompleteEvent) {
    test::ScopedLogCapture logs;
    auto runner = std::make_shared<speedtest::Runner>(speedtest::Limits{}, "http://127.0.0.1:9");
    struct Case {
        const char* params;
        const char* answer;
    };
    // Null parameters count as none given and start a test with the defaults. The first two rows
    // start a test, and the last two are refused in decoding.
    const Case cases[] = {
        {"null",
         R"({"code":0,"message":"测速已启动，结果将通过事件返回","data":{"forced_direct":false,"started":true}})"},
        {R"({"force_direct":true,"server_id":"abc"})",
         R"({"code":0,"message":"测速已启动，结果将通过事件返回","data":{"forced_direct":true,"started":true}})"},
        {R"({"force_direct":"yes"})", R"({"code":400,"message":"参数格式不正确","data":null})"},
        {R"({"server_id":5})", R"({"code":400,"message":"参数格式不正确","data":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(runner, c.params).String(), c.answer) << c.params;
    EXPECT_TRUE(logs->Contains("[control] Speedtest参数解析失败: "));

    // Two tests started; the endpoint is a closed port, so both fail at the server list.
    auto done = events_->Wait("speedtest-complete", 2);
    ASSERT_EQ(done.size(), 2u);
    int forced = 0;
    for (const auto& text : done) {
        auto data = json::parse(text)["content"]["data"];
        std::vector<std::string> keys;
        // Plain json sorts its keys, so checking the order there would prove nothing. The ordered
        // type keeps them as they were sent.
        const ojson ordered = ojson::parse(text);
        for (const auto& [k, _] : ordered["content"]["data"].items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"download_mbps", "duration_ms", "error",
                                                  "forced_direct", "jitter_ms", "latency_ms",
                                                  "packet_loss", "server_id", "server_name",
                                                  "success", "upload_mbps"}));
        EXPECT_FALSE(data["success"].get<bool>());
        EXPECT_TRUE(data["error"].get<std::string>().starts_with("failed to fetch servers: "));
        // The two tests may finish in either order, so the forced ones are counted instead of
        // expected at a fixed index: one of the two.
        forced += data["forced_direct"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(forced, 1);
    runner->Stop();
    // With no server_id the log says that the server is picked automatically; with one it shows
    // the id.
    EXPECT_TRUE(logs->Contains("[control] 开始异步测速 (forceDirect: false, 自动选择服务器)"));
    EXPECT_TRUE(logs->Contains("[control] 开始异步测速 (forceDirect: true, serverID: abc)"));
    EXPECT_TRUE(logs->Contains("[control] 测速失败: failed to fetch servers: "));
}

TEST_F(SpeedtestHandlerTest, ARealTestEndsInASuccessfulCompleteEvent) {
    std::string why;
    auto server = test::SpeedtestServerProcess::Start({"--ping-delays-ms", "0"}, &why);
    ASSERT_TRUE(server) << why;
    // Small limits keep the run short: two pings, two connections, 100 ms of warmup and 300 ms of
    // measuring. Other limits keep their defaults.
    speedtest::Limits l;
    l.pingCount = 2;
    l.connections = 2;
    l.warmup = 100ms;
    l.duration = 300ms;
    auto runner = std::make_shared<speedtest::Runner>(l, server->BaseUrl());
    ASSERT_EQ(call(runner, R"({"server_id":"1"})").code, 0);
    auto done = events_->Wait("speedtest-complete", 1);
    ASSERT_EQ(done.size(), 1u);
    auto data = json::parse(done[0])["content"]["data"];
    EXPECT_TRUE(data["success"].get<bool>()) << done[0];
    // On success the error member is left out altogether, not sent as null or empty text.
    EXPECT_FALSE(data.contains("error"));
    EXPECT_EQ(data["server_name"], "Server 1");
    EXPECT_EQ(data["server_id"], "1");
    // The speeds depend on the machine, so the test asks just for figures above zero.
    EXPECT_GT(data["download_mbps"].get<double>(), 0);
    EXPECT_GT(data["upload_mbps"].get<double>(), 0);
    EXPECT_GT(data["duration_ms"].get<std::int64_t>(), 0);
    EXPECT_EQ(data["packet_loss"], 0);
    runner->Stop();
}

TEST(SpeedtestEvents, KeysAlphabeticalAndFiguresAsReported) {
    speedtest::Result upFailed;
    upFailed.ServerName = "Oslo";
    upFailed.ServerID = "7";
    // Cut to whole milliseconds, not rounded: 23'900 microseconds become 23, and the jitter of
    // 1'200 becomes 1.
    upFailed.Latency = std::chrono::microseconds(23'900);
    upFailed.Jitter = std::chrono::microseconds(1'200);
    // 12'500'000 / 125'000.0 is 100, and the dump shows it as 100 without a fraction. The finished
    // download figure is reported even though the upload then failed.
    upFailed.DownloadSpeed = 12'500'000 / 125'000.0;
    upFailed.Error = Error("upload test failed: server answered 500 Internal Server Error");
    EXPECT_EQ(Dump(SpeedtestCompleteData(upFailed)),
              R"({"download_mbps":100,"duration_ms":0,)"
              R"("error":"upload test failed: server answered 500 Internal Server Error",)"
              R"("forced_direct":false,"jitter_ms":1,"latency_ms":23,"packet_loss":0,)"
              R"("server_id":"7","server_name":"Oslo","success":false,"upload_mbps":0})");

    // Starts from the failed result, so the error has to be cleared and Success set by hand.
    // Server, latency, jitter and download speed carry over.
    speedtest::Result ok = upFailed;
    ok.Error.reset();
    ok.Success = true;
    ok.ForcedDirect = true;
    ok.UploadSpeed = 42.5;
    // Also cut, not rounded: 21'000'700 microseconds are reported as 21000 ms.
    ok.TestDuration = std::chrono::microseconds(21'000'700);
    EXPECT_EQ(Dump(SpeedtestCompleteData(ok)),
              R"({"download_mbps":100,"duration_ms":21000,"forced_direct":true,"jitter_ms":1,)"
              R"("latency_ms":23,"packet_loss":0,"server_id":"7","server_name":"Oslo",)"
              R"("success":true,"upload_mbps":42.5})");

    // The percentage comes before the speed in the arguments: 60 is the progress and 12.5 the
    // current speed. In the output the keys are in alphabetical order.
    EXPECT_EQ(Dump(SpeedtestProgressData("download_test", "下载测速中...", 60, 12.5, true)),
              R"({"current_speed":12.5,"forced_direct":true,"message":"下载测速中...",)"
              R"("percentage":60,"stage":"download_test"})");
    // At the start of a stage both figures are sent as 0, not left out.
    EXPECT_EQ(Dump(SpeedtestProgressData("finding_server", "正在查找最佳服务器...", 0, 0, false)),
              R"({"current_speed":0,"forced_direct":false,"message":"正在查找最佳服务器...",)"
              R"("percentage":0,"stage":"finding_server"})");
}

}  // namespace
}  // namespace tavro::control
