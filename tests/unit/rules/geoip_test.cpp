/*
 * Runs the country database through download, unpacking, validation and lookup against a local
 * HTTP server. The fixture has a Perl script write a database, keeps its bytes in memory and lets
 * each test decide what the server sends. The loaded database and the download address are
 * process-wide, so the fixture sets the address and resets the state before a test, then resets
 * and redirects both afterwards.
 */
#include "rules/geoip/geoip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rules/gzip.hpp"
#include "rules/rule_set.hpp"
#include "rules_fixture.hpp"
#include "support/silent_listener.hpp"

namespace tavro::rules {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GeoIpTest : public RulesFixture {
protected:
    void SetUp() override {
        RulesFixture::SetUp();
        fs::path db = dir_ / "source.mmdb";
        std::string cmd = std::string("perl ") + TAVRO_TEST_FIXTURES + "/geoip/write_country_db.pl " + db.string() +
                          " 2>/dev/null";
        // Skipping returns from SetUp at once, so the address is not set and the state not reset;
        // the test body does not run, but TearDown still does.
        if (std::system(cmd.c_str()) != 0) {
            GTEST_SKIP() << "cannot write a test database (libmaxmind-db-writer-perl missing?)";
        }
        database_ = slurp(db);
        // Some tests expect an empty directory after a failed download, so the source file must
        // not stay in it.
        fs::remove(db);
        ::setenv("TAVRO_GEOIP_URL", (server_->BaseUrl() + "/GeoLite2-Country.mmdb.gz").c_str(), 1);
        geoip::ResetForTest();
    }
    void TearDown() override {
        geoip::ResetForTest();
        ::setenv("TAVRO_GEOIP_URL", "http://127.0.0.1:9/GeoLite2-Country.mmdb.gz", 1);
        RulesFixture::TearDown();
    }
    void serve(testing::HttpTestServer::Answer a) { server_->Set("/GeoLite2-Country.mmdb.gz", std::move(a)); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }

    std::string database_;
};

TEST_F(GeoIpTest, DownloadsValidatesAndLooksUp) {
    serve({200, *GzipCompress(database_)});
    geoip::EnsureInitialized();
    EXPECT_EQ(server_->TotalRequests(), 1);
    EXPECT_TRUE(fs::exists(dir_ / "GeoLite2-Country.mmdb"));
    EXPECT_EQ(slurp(dir_ / "GeoLite2-Country.mmdb"), database_);
    EXPECT_EQ(geoip::Country("1.0.8.8"), "CN");
    // The same IPv4 address in its IPv6-mapped form must find the same record.
    EXPECT_EQ(geoip::Country("::ffff:1.0.8.8"), "CN");
    EXPECT_EQ(geoip::Country("8.8.8.8"), "US");
    EXPECT_EQ(geoip::Country("10.0.0.1"), "");
    EXPECT_EQ(geoip::Country("not an address"), "");
    EXPECT_EQ(geoip::Country(""), "");

    // A GEOIP section answers from the same database (the default country lookup).
    auto set = NewRuleSet("[name=CN地区, rule=GEOIP, target=DIRECT]\nCN\n", RuleConfig{"x", "x", "", Target::Proxy});
    EXPECT_EQ(set->Match("1.0.8.8"), Target::Direct);
    EXPECT_EQ(set->Match("8.8.8.8"), Target::Proxy);

    // With the file present, a new start makes no request.
    geoip::ResetForTest();
    geoip::EnsureInitialized();
    EXPECT_EQ(server_->TotalRequests(), 1);
    EXPECT_EQ(geoip::Country("1.0.8.8"), "CN");
}

TEST_F(GeoIpTest, FailedDownloadsLeaveNoFileBehind) {
    // Valid gzip around plain text: unpacking succeeds, so it takes the database check to refuse
    // it.
    std::string notDb = *GzipCompress("this is not a MaxMind database, just text long enough to read");
    struct Case {
        const char* name;
        testing::HttpTestServer::Answer answer;
        const char* want;
    } cases[] = {
        {"404", {404, "missing"}, "下载数据库失败: HTTP状态码错误: 404"},
        {"not gzip", {200, database_}, "下载数据库失败: 创建gzip解压器失败: "},
        {"not a database", {200, notDb}, "下载数据库失败: 数据库文件无效: "},
        {"cut off gzip", {200, GzipCompress(database_)->substr(0, 600)}, "下载数据库失败: 写入数据失败: "},
        {"cut off transfer", {200, *GzipCompress(database_), true}, "下载数据库失败: HTTP请求失败: "},
    };
    for (const auto& c : cases) {
        serve(c.answer);
        // loadDB is called directly because EnsureInitialized does not retry, while each case here
        // needs its own attempt and its error text.
        auto r = geoip::loadDB();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
        // Neither a finished nor a partial file may remain, which also gives the next case an
        // empty directory to start from.
        EXPECT_EQ(files(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(GeoIpTest, StopRequestAbandonsAHangingDownload) {
    test::SilentListener silent;
    ::setenv("TAVRO_GEOIP_URL", silent.Url().c_str(), 1);
    std::stop_source stop;
    // Stops from a second thread, since loadDB blocks this one. Declared after stop, it is joined
    // before the stop_source it refers to is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto r = geoip::loadDB(stop.get_token());  // the download's own limit is 300 s
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("request cancelled")) << r.error().message;
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(GeoIpTest, WithoutDatabaseLookupsAnswerEmpty) {
    serve({500, "down"});
    geoip::EnsureInitialized();  // logs the failure; no retry for the life of the process
    EXPECT_EQ(geoip::Country("1.0.8.8"), "");
    EXPECT_EQ(geoip::Country("8.8.8.8"), "");
    // Still one request: the lookups above must not start a download of their own.
    EXPECT_EQ(server_->TotalRequests(), 1);
}

}  // namespace
}  // namespace tavro::rules
