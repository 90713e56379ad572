/*
 * Checks the parts of a speed test that need no network, by feeding fixed input to free functions
 * and comparing the results. The figures cover the median and jitter of ping samples, the
 * conversion of byte rates and the rounding of times. The stage table ties each stage to the name,
 * message and percentage shown to the user. The server tests follow a list from JSON text to
 * parsed entries, then to a choice by requested ids or by lowest latency.
 */
#include <gtest/gtest.h>

#include <vector>

#include "speedtest/server.hpp"
#include "speedtest/stages.hpp"
#include "speedtest/stats.hpp"

namespace tavro::speedtest {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(SpeedtestFigures, MedianAndJitterOfPingSamples) {
    // The samples are listed in the order taken, which matters for the jitter but not for the
    // median.
    struct Case {
        std::vector<Duration> samples;
        Duration median;
        Duration jitter;
    };
    const Case cases[] = {
        {{}, Duration{0}, Duration{0}},
        {{milliseconds(7)}, milliseconds(7), Duration{0}},
        // Odd count: the middle after sorting; jitter in the order taken: |30-10| and |20-30|.
        {{milliseconds(10), milliseconds(30), milliseconds(20)}, milliseconds(20), milliseconds(15)},
        // Even count: the mean of the two middle ones; |1-4| + |3-1| + |2-3| over 3.
        {{milliseconds(4), milliseconds(1), milliseconds(3), milliseconds(2)}, microseconds(2500),
         milliseconds(2)},
        // Steady samples have no jitter, whatever their value.
        {{milliseconds(9), milliseconds(9), milliseconds(9)}, milliseconds(9), Duration{0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples.size());
        EXPECT_EQ(Median(c.samples), c.median);
        EXPECT_EQ(Jitter(c.samples), c.jitter);
    }
}

TEST(SpeedtestFigures, RatesAndMillisecondsAsReported) {
    // The argument is in bytes per second and a megabit is 1,000,000 bits: 12,500,000 * 8 /
    // 1,000,000 = 100.
    EXPECT_DOUBLE_EQ(Mbps(12'500'000), 100.0);
    EXPECT_DOUBLE_EQ(Mbps(125'000), 1.0);
    EXPECT_DOUBLE_EQ(Mbps(0), 0.0);
    EXPECT_EQ(WholeMs(microseconds(23'900)), 23);  // truncated, not rounded
    EXPECT_EQ(WholeMs(microseconds(999)), 0);
    EXPECT_EQ(WholeMs(std::chrono::seconds(2)), 2000);
}

TEST(SpeedtestStages, TableInReportingOrder) {
    struct Row {
        Stage stage;
        std::string_view name, message;
        int percentage;
    };
    // Several stages share a reported name, so a reader of the progress tells them apart by
    // message and percentage. The percentages never fall from one row to the next.
    const Row rows[] = {
        {Stage::kFindingServer, "finding_server", "正在查找最佳服务器...", 0},
        {Stage::kConnectingServer, "finding_server", "正在连接指定服务器...", 0},
        {Stage::kPing, "ping_test", "正在测试延迟 (Tokyo 2)...", 20},
        {Stage::kDownload, "download_test", "正在测试下载速度...", 40},
        {Stage::kDownloading, "download_test", "下载测速中...", 40},
        {Stage::kDownloaded, "download_test", "下载测速中...", 60},
        {Stage::kUpload, "upload_test", "正在测试上传速度...", 70},
        {Stage::kUploading, "upload_test", "上传测速中...", 70},
        {Stage::kUploaded, "upload_test", "上传测速中...", 90},
        {Stage::kComplete, "complete", "测速完成", 100},
    };
    for (const auto& r : rows) {
        // The server name is passed for every stage, but only the ping message contains it.
        Step s = Describe(r.stage, "Tokyo 2");
        EXPECT_EQ(s.stage, r.name);
        EXPECT_EQ(s.message, r.message);
        EXPECT_EQ(s.percentage, r.percentage) << r.message;
    }
}

TEST(SpeedtestServers, ListParsing) {
    // The two adjacent raw literals join into one JSON array. The first URL ends in a slash and
    // the second doesn't, so both forms are covered.
    auto ok = ParseServerList(
        R"([{"id":7,"name":"Oslo","url":"https://a.example/st/","country":"NO"},)"
        R"({"id":8,"name":"Bergen","url":"http://b.example"}])");
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].id, 7);
    EXPECT_EQ((*ok)[0].name, "Oslo");
    EXPECT_EQ((*ok)[0].url, "https://a.example/st");  // the paths are appended to it
    EXPECT_EQ((*ok)[1].url, "http://b.example");
    // An empty list parses successfully; having no server to test against is a separate failure
    // from unreadable text.
    EXPECT_TRUE(ParseServerList("[]").value().empty());

    const char* bad[] = {
        "",                                   // not JSON
        R"({"id":1})",                        // not a list
        R"([1])",                             // entry not an object
        R"([{"id":"1","name":"a","url":"http://x"}])",  // id must be a number
        R"([{"id":1,"name":"a"}])",           // no URL to test against
        R"([{"id":1,"name":"a","url":"/"}])",  // nothing left of the URL
    };
    // One bad entry fails the whole list instead of being skipped.
    for (const char* text : bad) EXPECT_FALSE(ParseServerList(text)) << text;
}

TEST(SpeedtestServers, ChoiceByIdsAndByLatency) {
    const std::vector<Server> list{{1, "a", "u1"}, {2, "b", "u2"}, {3, "c", "u3"}};
    // The ids are asked for as 3, 1, the reverse of their place in the list, to show that the
    // order of the request has no effect on the result.
    const std::int64_t both[] = {3, 1};
    auto m = MatchIds(list, both);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].id, 1);  // list order
    EXPECT_EQ(m[1].id, 3);
    // An id that is not in the list adds nothing, so the result is empty and not an error.
    const std::int64_t none[] = {0};
    EXPECT_TRUE(MatchIds(list, none).empty());

    using L = std::optional<Duration>;
    // The result is an index into latencies, with an empty latency standing for a server that
    // could not be measured. Only an empty list gives no index.
    struct Case {
        std::vector<L> latencies;
        std::optional<std::size_t> best;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{L{}}, 0},                                        // unmeasured still yields a server
        {{L{}, milliseconds(40), milliseconds(12)}, 2},    // unmeasured loses
        {{milliseconds(5), milliseconds(5)}, 0},           // the first wins a tie
        {{milliseconds(9), L{}, milliseconds(3), milliseconds(4)}, 2},
    };
    // In the last row 9 ms leads at first, the unmeasured entry is passed over, 3 ms takes the
    // lead and 4 ms doesn't beat it, so the answer is index 2.
    for (const auto& c : cases) EXPECT_EQ(Lowest(c.latencies), c.best) << c.latencies.size();
}

}  // namespace
}  // namespace tavro::speedtest
