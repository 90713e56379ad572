#include "core/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/test_util.hpp"

namespace tavro {
namespace {

using test::ScopedEnv;
using test::ScopedLogCapture;

TEST(LogLevel, NamesAreUpperCasedThenMatchedExactly) {
    struct Case {
        const char* name;
        log::Level want;
    } cases[] = {
        {"TRACE", log::Level::Trace}, {"debug", log::Level::Debug}, {"Info", log::Level::Info},
        {"warn", log::Level::Warn},   {"ERROR", log::Level::Error}, {"verbose", log::Level::Info},
        {"WARNING", log::Level::Info}, {"", log::Level::Info},     {" debug", log::Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(log::LevelFromName(c.name), c.want) << c.name;
}

TEST(LogLevel, FilterDropsLowerLevels) {
    ScopedLogCapture cap(log::Level::Warn);
    log::Trace("t");
    log::Debug("d");
    log::Info("i");
    log::Warn("w {}", 1);
    log::Error("e {}", 2);
    auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[WARN] "));
    EXPECT_TRUE(lines[1].starts_with("[ERROR] "));
    EXPECT_TRUE(lines[1].ends_with(" e 2\n"));
}

TEST(LogLevel, FilteredCallsDoNoFormattingWork) {
    ScopedLogCapture cap(log::Level::Error);
    int formatted = 0;
    auto probe = [&] {
        ++formatted;
        return 1;
    };
    // Arguments are evaluated by the caller, but nothing reaches the sink below the level.
    log::Debug("value {}", probe());
    EXPECT_EQ(formatted, 1);
    EXPECT_TRUE(cap->Lines().empty());
}

TEST(LogLine, FormatHasPrefixDateTimeCallerAndMessage) {
    ScopedLogCapture cap(log::Level::Info);
    log::Info("hello {} {}", "world", 42);
    auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::regex re(
        R"(^\[INFO\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} tests/unit/core/log_test\.cpp:\d+ hello world 42\n$)");
    EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(LogLine, MessageEndingInNewlineGetsNoSecondOne) {
    ScopedLogCapture cap(log::Level::Info);
    log::Info("done\n");
    ASSERT_EQ(cap->Lines().size(), 1u);
    EXPECT_TRUE(cap->Lines()[0].ends_with("done\n"));
    EXPECT_FALSE(cap->Lines()[0].ends_with("\n\n"));
}

TEST(LogLine, PrefixUsesLocalTimeWithMicroseconds) {
    ScopedEnv tz("TZ", "UTC");
    tzset();
    // 2025-12-17T09:15:02.123456Z
    long long micros = 1765962902LL * 1000000 + 123456;
    EXPECT_EQ(log::FormatPrefix(log::Level::Info, micros), "[INFO] 2025/12/17 09:15:02.123456 ");
    EXPECT_EQ(log::FormatPrefix(log::Level::Trace, 0), "[TRACE] 1970/01/01 00:00:00.000000 ");
    ScopedEnv tz2("TZ", "Asia/Shanghai");
    tzset();
    EXPECT_EQ(log::FormatPrefix(log::Level::Warn, micros), "[WARN] 2025/12/17 17:15:02.123456 ");
    ::unsetenv("TZ");
    tzset();
}

TEST(LogLine, CallerIsRelativeToSourcesOrRootOrBare) {
    std::string root = TAVRO_SOURCE_ROOT;
    EXPECT_EQ(log::FormatCaller(root + "src/control/router.cpp", 12), "control/router.cpp:12");
    EXPECT_EQ(log::FormatCaller(root + "tools/tavroctl/main.cpp", 3), "tools/tavroctl/main.cpp:3");
    EXPECT_EQ(log::FormatCaller("/elsewhere/lib/thing.cpp", 9), "thing.cpp:9");
    EXPECT_EQ(log::FormatCaller("", 0), "unknown:0");
}

TEST(LogSetup, StdoutOnlyForExactTrueOrOne) {
    struct Case {
        const char* value;
        bool toStdout;
    } cases[] = {{"true", true}, {"1", true}, {"TRUE", false}, {"yes", false}, {"", false}};
    for (const auto& c : cases) {
        test::TempDir dir;
        std::string file = (dir.path() / "logs" / "service.log").string();
        ScopedEnv a("_Q9_LOG_STDOUT", std::string(c.value));
        ScopedEnv b("_Q9_LOG_FILE", file);
        ScopedEnv lvl("_Q9_LOG_LEVEL", std::nullopt);
        auto previous = log::CurrentSink();
        {
            test::StdoutCapture out;
            log::InitFromEnvironment();
            log::Info("marker-line");
            std::string printed = out.Text();
            EXPECT_EQ(printed.find("marker-line") != std::string::npos, c.toStdout) << c.value;
        }
        bool inFile = std::filesystem::exists(file) &&
                      test::ReadFile(file).find("marker-line") != std::string::npos;
        EXPECT_EQ(inFile, !c.toStdout) << c.value;
        if (!c.toStdout) {
            EXPECT_NE(test::ReadFile(file).find("日志轮转已启用: " + file +
                                                " (100MB, 7备份, 30天, 压缩)"),
                      std::string::npos);
        }
        log::SetSink(previous);
    }
}

TEST(LogSetup, UnwritableDirectoryFallsBackToStdoutWithNotice) {
    test::TempDir dir;
    std::filesystem::path blocker = dir.path() / "file";
    { std::ofstream(blocker) << "x"; }
    // A path below a regular file can never be created, even as root.
    ScopedEnv a("_Q9_LOG_STDOUT", std::nullopt);
    ScopedEnv b("_Q9_LOG_FILE", (blocker / "sub" / "service.log").string());
    auto previous = log::CurrentSink();
    test::StdoutCapture out;
    log::InitFromEnvironment();
    log::Info("after-fallback");
    std::string printed = out.Text();
    EXPECT_NE(printed.find("设置日志轮转失败: 创建日志目录失败: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("，回退到 stdout\n"), std::string::npos);
    EXPECT_NE(printed.find("after-fallback"), std::string::npos);
    log::SetSink(previous);
}

TEST(LogSetup, LevelFromEnvironmentAndDefaultPath) {
    ScopedEnv s("_Q9_LOG_STDOUT", "1");
    ScopedEnv l("_Q9_LOG_LEVEL", "debug");
    auto previous = log::CurrentSink();
    auto level = log::CurrentLevel();
    {
        test::StdoutCapture out;
        log::InitFromEnvironment();
    }
    EXPECT_EQ(log::CurrentLevel(), log::Level::Debug);
    log::SetLevel(level);
    log::SetSink(previous);

    ScopedEnv d("TAVRO_STORAGE_DIR", "/var/lib/tavro-x");
    EXPECT_EQ(log::DefaultLogPath(), "/var/lib/tavro-x/service.log");
    ScopedEnv e("TAVRO_STORAGE_DIR", "");
    EXPECT_TRUE(log::DefaultLogPath().ends_with("/Library/Logs/tavro-service/service.log"));
}

}  // namespace
}  // namespace tavro
