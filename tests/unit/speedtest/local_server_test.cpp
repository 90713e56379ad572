// Whole speed tests against a local server (tools/speedtest_server) on loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "speedtest/speedtest.hpp"
#include "support/speedtest_server.hpp"

namespace tavro::speedtest {
namespace {

using namespace std::chrono_literals;

// One progress call. The stage and message arrive as string views, so they are copied here to
// remain valid after the call returns.
struct Report {
    std::string stage, message;
    int percentage = 0;
    double speed = 0;
};

// Collects the progress of one test. The callback holds a pointer to this object, so the recorder
// must outlive the test that reports to it. Adding a report takes the mutex; folded() reads
// without it and is meant for use after the test has returned.
struct Recorder {
    std::mutex mu;
    std::vector<Report> reports;
    Progress progress() {
        return [this](std::string_view stage, std::string_view message, int pct, double speed) {
            std::lock_guard lk(mu);
            reports.push_back({std::string(stage), std::string(message), pct, speed});
        };
    }
    // The reports with each run of live rate reports folded into one.
    std::vector<std::string> folded() {
        // The speed is left out of the row, as it changes from report to report. Only neighbours
        // are compared: five live reports at 40 percent become one row, while a row that came back
        // after a different one would be listed again.
        std::vector<std::string> out;
        for (const auto& r : reports) {
            std::string row = r.stage + " " + std::to_string(r.percentage) + " " + r.message;
            if (out.empty() || out.back() != row) out.push_back(row);
        }
        return out;
    }
};

// Short enough for the suite; the server's pings answer after 40 ms (server 1) and at once
// (server 2), so the lowest-latency choice is known.
Limits quick() {
    // Warm-up and measurement take 700 ms in each direction, well inside the 3 s stall limit and
    // the 30 s total, so neither limit should end a healthy run. With a 100 ms tick, the 500 ms
    // window leaves room for several live reports.
    Limits l;
    l.pingCount = 3;
    l.pickPings = 2;
    l.connections = 2;
    l.warmup = 200ms;
    l.duration = 500ms;
    l.stall = 3s;
    l.tick = 100ms;
    l.uploadChunk = 256u << 10;
    l.total = 30s;
    return l;
}

std::unique_ptr<test::SpeedtestServerProcess> startServer(std::vector<std::string> args) {
    std::string why;
    auto s = test::SpeedtestServerProcess::Start(args, &why);
    // ADD_FAILURE records the reason without leaving the function, so a null pointer is returned
    // and each test has to assert on it before use.
    if (!s) ADD_FAILURE() << why;
    return s;
}

TEST(SpeedtestLocalServer, WholeTestByIdAndByLowestLatency) {
    auto server = startServer({"--ping-delays-ms", "40,0"});
    ASSERT_TRUE(server);
    // The id is what the caller asks for; name and serverId are the server that should really be
    // used. An id that matches nothing falls back to the lowest latency, but the first message
    // still speaks of a specified server, because it depends only on whether an id was given.
    struct Case {
        std::string id;
        std::string name, serverId;
        std::string firstMessage;
    };
    const Case cases[] = {
        {"1", "Server 1", "1", "正在连接指定服务器..."},  // the slower one, because it was asked for
        {"", "Server 2", "2", "正在查找最佳服务器..."},
        {"abc", "Server 2", "2", "正在连接指定服务器..."},  // read as 0: no such server
        {"9", "Server 2", "2", "正在连接指定服务器..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("server_id=" + c.id);
        Recorder rec;
        Result r = TestWithServerID(false, c.id, rec.progress(),
                                    {.baseUrl = server->BaseUrl(), .limits = quick()});
        ASSERT_FALSE(r.Error) << r.Error->message;
        EXPECT_TRUE(r.Success);
        EXPECT_EQ(r.ServerName, c.name);
        EXPECT_EQ(r.ServerID, c.serverId);
        if (c.serverId == "1") {
            // Server 1 holds every ping answer back for 40 ms, so a smaller latency would mean
            // that the delay was not measured.
            EXPECT_GE(r.Latency, 40ms);
        }
        EXPECT_GT(r.DownloadSpeed, 0);
        EXPECT_GT(r.UploadSpeed, 0);
        EXPECT_GT(r.TestDuration, Duration{0});
        EXPECT_FALSE(r.ForcedDirect);

        // The live rate reports vary in number with timing, so the comparison uses the folded
        // rows. Each transfer contributes three: the announcement, the live reports and the final
        // figure.
        const std::vector<std::string> expected{
            "finding_server 0 " + c.firstMessage,
            "ping_test 20 正在测试延迟 (" + c.name + ")...",
            "download_test 40 正在测试下载速度...",
            "download_test 40 下载测速中...",
            "download_test 60 下载测速中...",
            "upload_test 70 正在测试上传速度...",
            "upload_test 70 上传测速中...",
            "upload_test 90 上传测速中...",
            "complete 100 测速完成",
        };
        EXPECT_EQ(rec.folded(), expected);
        // The reports at 60 and 90 percent carry the same final speeds as the result. Messages
        // without the words for a running measurement must carry a speed of zero.
        for (const auto& rep : rec.reports) {
            if (rep.percentage == 60) {
                EXPECT_DOUBLE_EQ(rep.speed, r.DownloadSpeed);
            }
            if (rep.percentage == 90) {
                EXPECT_DOUBLE_EQ(rep.speed, r.UploadSpeed);
            }
            if (rep.message.find("测速中") == std::string::npos) {
                EXPECT_EQ(rep.speed, 0) << rep.message;
            }
        }
    }
}

TEST(SpeedtestLocalServer, StalledOrSlowServerEndsWithTheFieldsReachedSoFar) {
    // The server sends 1 MiB of each download, then holds the connection open. The measured
    // window would last an hour: only the stall limit or the whole-test limit can end it.
    auto server = startServer({"--ping-delays-ms", "0", "--stall-after", "1048576"});
    ASSERT_TRUE(server);
    struct Case {
        const char* what;
        std::chrono::milliseconds stall, total;
        std::string error;
    };
    // In each row one limit is far below the other, so the error text shows which of them fired: 1
    // s without data against a total of 30 s, then a total of 6 s against a stall limit of an
    // hour.
    const Case cases[] = {
        {"stall limit", 1s, 30s, "download test failed: no data moved for 1s"},
        {"whole-test limit", 1h, 6s, "download test failed: speed test ran past its limit of 6s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the short limits and stretches only the measured window, so choosing the
        // server and pinging it stay quick.
        Limits l = quick();
        l.duration = 1h;
        l.stall = c.stall;
        l.total = c.total;
        Recorder rec;
        Result r = TestWithServerID(true, "1", rec.progress(), {.baseUrl = server->BaseUrl(), .limits = l});
        ASSERT_TRUE(r.Error);
        EXPECT_EQ(r.Error->message, c.error);
        EXPECT_FALSE(r.Success);
        EXPECT_TRUE(r.ForcedDirect);
        EXPECT_EQ(r.ServerName, "Server 1");
        EXPECT_EQ(r.ServerID, "1");
        EXPECT_GT(r.Latency, Duration{0});
        // The download did move bytes before it stalled, yet no partial speed is kept: a speed is
        // filled in only when its stage completes.
        EXPECT_EQ(r.DownloadSpeed, 0);
        EXPECT_EQ(r.UploadSpeed, 0);
        EXPECT_EQ(r.TestDuration, Duration{0});
        // Progress stops at the stage reached; there is no failure stage.
        ASSERT_FALSE(rec.reports.empty());
        EXPECT_EQ(rec.reports.back().stage, "download_test");
        // Still 40 and not 60, since the report with the final download figure is never made.
        EXPECT_EQ(rec.reports.back().percentage, 40);
    }
}

TEST(SpeedtestLocalServer, NoListNoServerOrADeadServerFailWithTheirOwnText) {
    auto empty = startServer({"--list", "[]"});
    // The list itself can be fetched and holds a server, but that server's path answers 404. Its
    // pings give no latency, it is chosen all the same as the only entry, and the test then fails
    // in the ping stage with the name already filled in.
    auto dead = startServer({"--list", R"([{"id":4,"name":"Gone","url":"{base}/nothing"}])"});
    ASSERT_TRUE(empty && dead);
    struct Case {
        std::string base, id;
        std::string error;  // a prefix where the rest is libcurl's text
        std::string name;
    };
    // The rows fail one step later each time: fetching the list, finding it empty, and pinging the
    // chosen server. The first row relies on nothing listening on that loopback port.
    const Case cases[] = {
        {"http://127.0.0.1:9", "", "failed to fetch servers: ", ""},
        {empty->BaseUrl(), "", "no servers available", ""},
        {empty->BaseUrl(), "5", "server not found: 5", ""},
        {dead->BaseUrl(), "", "ping test failed: server answered 404 Not Found", "Gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " id=" + c.id);
        // The progress callback is empty here, which a caller may pass when it wants only the
        // result.
        Result r = TestWithServerID(false, c.id, {}, {.baseUrl = c.base, .limits = quick()});
        ASSERT_TRUE(r.Error);
        EXPECT_TRUE(r.Error->message.starts_with(c.error)) << r.Error->message;
        // An expected text ending in a colon and a space is only a prefix; the others must match
        // in full, so that nothing extra is appended to them.
        if (!c.error.ends_with(": ")) {
            EXPECT_EQ(r.Error->message, c.error);
        }
        EXPECT_EQ(r.ServerName, c.name);
        EXPECT_FALSE(r.Success);
    }
}

}  // namespace
}  // namespace tavro::speedtest
