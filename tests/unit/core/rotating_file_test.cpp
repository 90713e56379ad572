#include "core/rotating_file.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace tavro {
namespace {

using Clock = std::chrono::system_clock;

std::string gunzip(const fs::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct FakeTime {
    Clock::time_point t;
    Clock::time_point operator()() const { return t; }
};

class RotatingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        tzset();
    }
    test::TempDir dir;
};

TEST_F(RotatingFileTest, BackupNameInsertsLocalTimestampBeforeExtension) {
    auto t = Clock::from_time_t(1765962902) + std::chrono::milliseconds(123);
    EXPECT_EQ(log::RotatingFile::BackupName("/var/log/service.log", t),
              "/var/log/service-2025-12-17T09-15-02.123.log");
    EXPECT_EQ(log::RotatingFile::BackupName("app.log", Clock::from_time_t(0)),
              "app-1970-01-01T00-00-00.000.log");
}

TEST_F(RotatingFileTest, RotatesBeforeExceedingLimitAndCompressesBackup) {
    auto now = std::make_shared<Clock::time_point>(Clock::from_time_t(1765962902));
    log::RotatingFile f({.path = (dir.path() / "service.log").string(),
                         .maxBytes = 20,
                         .now = [now] { return *now; }});
    ASSERT_TRUE(f.open());
    f.write("0123456789\n");  // 11 bytes
    f.write("abcdefghi\n");   // 10 more would make 21 > 20: rotate first
    f.waitIdle();
    auto files = names(dir.path());
    EXPECT_EQ(files, (std::set<std::string>{"service.log", "service-2025-12-17T09-15-02.000.log.gz"}));
    EXPECT_EQ(gunzip(dir.path() / "service-2025-12-17T09-15-02.000.log.gz"), "0123456789\n");
    EXPECT_EQ(test::ReadFile(dir.path() / "service.log"), "abcdefghi\n");
}

TEST_F(RotatingFileTest, KeepsAtMostSevenBackupsAndDropsOldOnes) {
    auto now = std::make_shared<Clock::time_point>(Clock::from_time_t(1765962902));
    // A backup older than 30 days that must go at the next clean-up.
    auto old = log::RotatingFile::BackupName((dir.path() / "service.log").string(),
                                             *now - std::chrono::hours(24 * 31));
    { std::ofstream(old) << "old\n"; }
    log::RotatingFile f({.path = (dir.path() / "service.log").string(),
                         .maxBytes = 5,
                         .now = [now] { return *now; }});
    ASSERT_TRUE(f.open());
    for (int i = 0; i < 10; ++i) {
        *now += std::chrono::seconds(1);
        f.write("line\n");
        f.waitIdle();
    }
    auto files = names(dir.path());
    EXPECT_EQ(files.count("service.log"), 1u);
    EXPECT_EQ(files.count(fs::path(old).filename().string()), 0u);
    int gz = 0;
    for (const auto& n : files) gz += n.ends_with(".log.gz");
    EXPECT_EQ(gz, 7);
    // The newest backups are the ones kept.
    EXPECT_EQ(files.count("service-2025-12-17T09-15-11.000.log.gz"), 1u);
    EXPECT_EQ(files.count("service-2025-12-17T09-15-04.000.log.gz"), 0u);
}

TEST_F(RotatingFileTest, OpenFailsWhenDirectoryCannotBeCreated) {
    fs::path blocker = dir.path() / "file";
    { std::ofstream(blocker) << "x"; }
    log::RotatingFile f({.path = (blocker / "x" / "service.log").string()});
    auto r = f.open();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("创建日志目录失败: "));
}

}  // namespace
}  // namespace tavro
