/*
 * Runs RunCli against a faked service manager and checks three things: the exit status, the exact
 * printed text and the order of manager calls. The runCli helper builds a CliContext whose factory
 * hands out a FakeManager and whose service body only sets a flag. The fake writes call names into
 * the vector inside the Run record, which the tests read once RunCli has returned. Messages that
 * go to the log instead of the context's stream are checked through a separate log capture.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_util.hpp"

namespace tavro::app {
namespace {

using platform::ServiceStatus;

// Results default to success and the status to Stopped, so a test sets only the outcome it wants
// to differ.
struct FakeManager : platform::ServiceManager {
    Result<ServiceStatus> status = ServiceStatus::Stopped;
    Result<> installResult, uninstallResult, startResult, stopResult, restartResult;
    // Not owned. It points at Run::calls, because the manager itself is handed over to RunCli and
    // may be gone when the test looks at the calls.
    std::vector<std::string>* calls;

    explicit FakeManager(std::vector<std::string>* c) : calls(c) {}
    Result<> Install() override { return record("install", installResult); }
    Result<> Uninstall() override { return record("uninstall", uninstallResult); }
    Result<> Start() override { return record("start", startResult); }
    Result<> Stop() override { return record("stop", stopResult); }
    Result<> Restart() override { return record("restart", restartResult); }
    Result<ServiceStatus> Status() override {
        calls->push_back("status");
        return status;
    }
    // The name is recorded before the result is returned, so a step that fails still shows up in
    // the list. The uninstall test needs this to see "stop" followed by "uninstall".
    Result<> record(const char* name, const Result<>& r) {
        calls->push_back(name);
        return r;
    }
};

struct Run {
    // Starts at -1 because the tests expect 0 or 1, so a status that was never assigned cannot
    // pass by accident.
    int status = -1;
    std::string out;
    std::vector<std::string> calls;
    bool ran = false;
};

// The setup function runs inside the factory, on the new manager, before RunCli receives it; a
// null setup leaves the defaults. runResult is what the faked service body returns.
Run runCli(std::vector<std::string> args, std::function<void(FakeManager&)> setup = nullptr,
           Result<> runResult = {}) {
    Run run;
    std::ostringstream out;
    // Both lambdas capture locals by reference, so the context must not be used after this
    // function returns.
    CliContext ctx{
        .out = out,
        .makeManager = [&]() -> Result<std::unique_ptr<platform::ServiceManager>> {
            auto m = std::make_unique<FakeManager>(&run.calls);
            if (setup) setup(*m);
            return std::unique_ptr<platform::ServiceManager>(std::move(m));
        },
        .runService = [&]() -> Result<> {
            run.ran = true;
            return runResult;
        },
    };
    run.status = RunCli(args, ctx);
    run.out = out.str();
    return run;
}

// UsageText() ends without a line break, as the ends_with check below shows, while the command
// prints one after it.
const std::string kUsage = std::string(UsageText()) + "\n";

// Matching is case-sensitive, so "Start" prints the usage instead of starting the service. "help"
// wins even as the argument after "status" or "install", an unknown word also prints the usage
// with status 0, and extra words after "version" are ignored.
TEST(Cli, CommandsMatchExactlyAndHelpWins) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"/usr/bin/tavro-service", "help"}, kUsage},
        {{"ts", "status", "help"}, kUsage},
        {{"ts", "install", "help"}, kUsage},
        {{"ts", "Start"}, kUsage},
        {{"ts", "bogus", "x"}, kUsage},
        {{"ts", "version"}, "tavro-service version: 0.3.6\n"},
        {{"ts", "version", "extra"}, "tavro-service version: 0.3.6\n"},
    };
    for (const auto& c : cases) {
        auto r = runCli(c.args);
        EXPECT_EQ(r.status, 0);
        // The failure message reads args[1], so each row needs at least two entries.
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_FALSE(r.ran);
    }
    EXPECT_TRUE(UsageText().starts_with("用法: tavro-service [command]\n\n系统服务管理命令：\n"));
    EXPECT_TRUE(UsageText().ends_with("  - Windows: 以管理员身份运行命令提示符"));
}

TEST(Cli, NoArgumentAndRunBothRunTheServiceWithTheirOwnLogLine) {
    for (bool foreground : {false, true}) {
        // A new capture is needed for each pass: the line logged by the first pass must be absent
        // in the second.
        test::ScopedLogCapture cap(log::Level::Info);
        auto r = foreground ? runCli({"ts", "run"}) : runCli({"ts"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.ran);
        EXPECT_EQ(cap->Contains("Starting service in foreground..."), foreground);
        EXPECT_EQ(cap->Contains("Starting service...\n"), !foreground);
    }
    test::ScopedLogCapture cap(log::Level::Info);
    // One failure is logged twice, once as an error report with its context prefix and once as the
    // command's own message.
    auto failed = runCli({"ts", "run"}, nullptr, fail("signal setup failed"));
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(cap->Contains("service_run_error: signal setup failed"));
    EXPECT_TRUE(cap->Contains("Failed to run service: signal setup failed"));
}

TEST(Cli, ManagementCommandsReportSuccessAndFailure) {
    // The follow-up hints repeat args[0], here "/opt/ts", so they can be pasted as they are. The
    // failure hints further down use the fixed name tavro-service instead.
    auto ok = runCli({"/opt/ts", "install"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out,
              "✅ 服务安装成功!\n\n后续操作:\n  启动服务: /opt/ts start\n  查看状态: /opt/ts status\n");

    auto bad = runCli({"ts", "start"}, [](FakeManager& m) { m.startResult = fail("denied"); });
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out,
              "❌ 启动服务失败: denied\n\n提示:\n  - 如果服务未安装，请先运行: install\n"
              "  - macOS/Linux: 使用 sudo tavro-service start\n"
              "  - Windows: 以管理员身份运行命令提示符\n");

    auto restarted = runCli({"ts", "restart"});
    EXPECT_EQ(restarted.out, "✅ 服务重启成功!\n查看状态: ts status\n");
    auto stopFail = runCli({"ts", "stop"}, [](FakeManager& m) { m.stopResult = fail("x"); });
    EXPECT_EQ(stopFail.status, 1);
    EXPECT_TRUE(stopFail.out.starts_with("❌ 停止服务失败: x\n\n提示:\n"));
}

TEST(Cli, UninstallStopsOnlyARunningServiceAndRemovesEvenIfStopFails) {
    auto idle = runCli({"ts", "uninstall"});
    EXPECT_EQ(idle.out, "✅ 服务卸载成功!\n");
    // The fake's default status is Stopped, so the query comes first and no stop follows.
    EXPECT_EQ(idle.calls, (std::vector<std::string>{"status", "uninstall"}));

    // A failed stop is only a warning: removal still goes ahead and the exit status stays 0. Only
    // the failure of the removal itself gives 1, as the last case shows.
    auto running = runCli({"ts", "uninstall"}, [](FakeManager& m) {
        m.status = ServiceStatus::Running;
        m.stopResult = fail("busy");
    });
    EXPECT_EQ(running.status, 0);
    EXPECT_EQ(running.out, "正在停止服务...\n⚠️  停止服务失败: busy\n✅ 服务卸载成功!\n");
    EXPECT_EQ(running.calls, (std::vector<std::string>{"status", "stop", "uninstall"}));

    auto removalFails =
        runCli({"ts", "uninstall"}, [](FakeManager& m) { m.uninstallResult = fail("ro fs"); });
    EXPECT_EQ(removalFails.status, 1);
    EXPECT_TRUE(removalFails.out.starts_with("❌ 卸载服务失败: ro fs\n"));
}

TEST(Cli, StatusBlocks) {
    const std::string frame = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";
    const std::string head = frame + "\n   Tavro 系统服务状态\n" + frame + "\n\n";
    // The parameter is a Result, so the same helper takes a plain status or a failure. It is
    // captured by value for use inside the factory.
    auto statusOut = [](Result<ServiceStatus> s) {
        return runCli({"ts", "status"}, [s](FakeManager& m) { m.status = s; });
    };
    auto running = statusOut(ServiceStatus::Running);
    EXPECT_EQ(running.status, 0);
    EXPECT_EQ(running.out, head +
                               "✅ 状态: 运行中\n\n服务信息:\n  - 名称: tavro\n"
                               "  - 控制接口: ws://127.0.0.1:1777/ws\n"
                               "  - HTTP API: http://127.0.0.1:1777\n\n操作:\n"
                               "  停止服务: ts stop\n  重启服务: ts restart\n  进入控制: ts control\n\n" +
                               frame + "\n");
    EXPECT_EQ(statusOut(ServiceStatus::Stopped).out,
              head + "⏸️  状态: 已停止\n\n操作:\n  启动服务: ts start\n  卸载服务: ts uninstall\n\n" +
                  frame + "\n");
    EXPECT_EQ(statusOut(ServiceStatus::Unknown).out,
              head +
                  "❓ 状态: 未知\n\n可能的原因:\n  - 服务未安装\n  - 系统服务管理器错误\n\n建议:\n"
                  "  重新安装: ts install\n\n" +
                  frame + "\n");
    // A value without a text of its own falls back to its number, still inside the frame.
    EXPECT_EQ(statusOut(static_cast<ServiceStatus>(7)).out, head + "状态: 7\n\n" + frame + "\n");
    // A failed query is printed without the frame and still exits with 0, unlike a failed start or
    // stop.
    auto err = statusOut(fail("the service is not installed"));
    EXPECT_EQ(err.status, 0);
    EXPECT_EQ(err.out,
              "❌ 无法获取服务状态: the service is not installed\n\n可能的原因:\n"
              "  - 服务未安装，请先运行: install\n  - 需要管理员权限\n");
}

TEST(Cli, HandleCreationFailureExitsOne) {
    test::ScopedLogCapture cap(log::Level::Info);
    std::ostringstream out;
    // Built by hand because the factory in runCli cannot fail.
    CliContext ctx{
        .out = out,
        .makeManager = []() -> Result<std::unique_ptr<platform::ServiceManager>> {
            return fail("no service manager");
        },
        .runService = []() -> Result<> { return {}; },
    };
    // "version" makes no manager call in the tests above, yet it fails here: the manager has to be
    // created before the command can succeed.
    EXPECT_EQ(RunCli({"ts", "version"}, ctx), 1);
    EXPECT_TRUE(cap->Contains("Failed to create service: no service manager"));
}

}  // namespace
}  // namespace tavro::app
