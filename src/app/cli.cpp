/*
 * Maps the command line to service manager calls or to running the service itself, and turns the
 * outcome into an exit status. Main sets up error reporting, builds a CliContext with the real
 * manager and service runner, and calls RunCli inside the fault guard. RunCli reaches the platform
 * through that context and writes its user messages to the context's stream, so both can be
 * substituted. A non-zero status ends the process at once, while a zero status first gives queued
 * reports a short time to leave.
 */
#include "app/cli.hpp"

#include <iostream>

#include "app/error_reporting.hpp"
#include "app/process_exit.hpp"
#include "app/program.hpp"
#include "core/build_info.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavro::app {
namespace {

constexpr std::string_view kUsage =
    "用法: tavro-service [command]\n\n系统服务管理命令：\n  install     安装系统服务（需要管理员权限）\n"
    "  uninstall   卸载系统服务（需要管理员权限）\n  start       启动系统服务（需要管理员权限）\n"
    "  stop        停止系统服务（需要管理员权限）\n  restart     重启系统服务（需要管理员权限）\n"
    "  status      查看服务状态\n\n其他命令：\n  run         在前台运行服务（由系统服务管理器调用）\n"
    "  version     显示版本信息\n  help        显示本帮助信息\n\n注意事项：\n"
    "  - 系统服务管理命令（install/uninstall/start/stop/restart）需要管理员权限\n"
    "  - macOS: 使用 sudo tavro-service install\n  - Linux: 使用 sudo tavro-service install\n"
    "  - Windows: 以管理员身份运行命令提示符";

void line(std::ostream& out, std::string_view text) { out << text << '\n'; }

// Prints the headline with the error, then the hints one per line, and returns 1 so that a command
// can return this call directly as its exit status.
int failWith(std::ostream& out, std::string_view headline, const Error& err,
             std::initializer_list<std::string_view> hints) {
    line(out, fmt::format("{}: {}", headline, err));
    line(out, "\n提示:");
    for (auto h : hints) line(out, h);
    return 1;
}

constexpr std::string_view kWindowsHint = "  - Windows: 以管理员身份运行命令提示符";

}  // namespace

std::string_view UsageText() { return kUsage; }

// A failed query prints the likely causes and returns before the frame is drawn. Otherwise the
// body depends on the state, and the suggested commands use prog, the name the program was started
// with.
void printStatus(std::ostream& out, const std::string& prog,
                 const Result<platform::ServiceStatus>& status) {
    if (!status) {
        line(out, fmt::format("❌ 无法获取服务状态: {}", status.error()));
        line(out, "\n可能的原因:");
        line(out, "  - 服务未安装，请先运行: install");
        line(out, "  - 需要管理员权限");
        return;
    }
    std::string frame;
    // The bar is appended as a string because the character takes three bytes in UTF-8; 29 repeats
    // make 87 bytes, so a fill with a single char would not work.
    for (int i = 0; i < 29; ++i) frame += "━";
    line(out, frame);
    line(out, "   Tavro 系统服务状态");
    line(out, frame);
    line(out, "");
    switch (*status) {
        case platform::ServiceStatus::Running:
            line(out, "✅ 状态: 运行中");
            line(out, "");
            line(out, "服务信息:");
            line(out, "  - 名称: tavro");
            line(out, "  - 控制接口: ws://127.0.0.1:1777/ws");
            line(out, "  - HTTP API: http://127.0.0.1:1777");
            line(out, "");
            line(out, "操作:");
            line(out, fmt::format("  停止服务: {} stop", prog));
            line(out, fmt::format("  重启服务: {} restart", prog));
            line(out, fmt::format("  进入控制: {} control", prog));
            break;
        case platform::ServiceStatus::Stopped:
            line(out, "⏸️  状态: 已停止");
            line(out, "");
            line(out, "操作:");
            line(out, fmt::format("  启动服务: {} start", prog));
            line(out, fmt::format("  卸载服务: {} uninstall", prog));
            break;
        case platform::ServiceStatus::Unknown:
            line(out, "❓ 状态: 未知");
            line(out, "");
            line(out, "可能的原因:");
            line(out, "  - 服务未安装");
            line(out, "  - 系统服务管理器错误");
            line(out, "");
            line(out, "建议:");
            line(out, fmt::format("  重新安装: {} install", prog));
            break;
        // Covers a value outside the named states by printing its number.
        default:
            line(out, fmt::format("状态: {}", static_cast<int>(*status)));
    }
    line(out, "");
    line(out, frame);
}

// The manager is created before the command is looked at, so a creation failure returns 1 whatever
// the command is, help and version included. After that the order of the tests matters: no command
// runs the service, a second argument "help" wins over the command, and then the commands are
// compared one by one.
int RunCli(const std::vector<std::string>& argv, CliContext& ctx) {
    std::ostream& out = ctx.out;
    const std::string prog = argv.empty() ? std::string("tavro-service") : argv[0];

    auto made = ctx.makeManager();
    if (!made) {
        log::Error("Failed to create service: {}", made.error());
        return 1;
    }
    // The first star opens the Result and the second the unique_ptr. The reference stays valid
    // because made keeps ownership until this function returns.
    platform::ServiceManager& mgr = **made;

    // The flag changes just the log line; both ways call the same ctx.runService and wait for it
    // to return.
    auto runService = [&](bool foreground) {
        if (foreground) {
            log::Info("Starting service in foreground...");
        } else {
            log::Info("Starting service...");
        }
        if (auto r = ctx.runService(); !r) {
            reportError(r.error(), "service_run_error");
            log::Error("Failed to run service: {}", r.error());
            return 1;
        }
        return 0;
    };

    // argv[0] is the program path, so a size below 2 means that no command was given.
    if (argv.size() < 2) return runService(false);
    // Tested before any command runs, so "tavro-service install help" prints the usage and
    // installs nothing.
    if (argv.size() >= 3 && argv[2] == "help") {
        line(out, kUsage);
        return 0;
    }
    const std::string& cmd = argv[1];
    if (cmd == "run") return runService(true);
    if (cmd == "install") {
        if (auto r = mgr.Install(); !r) {
            return failWith(out, "❌ 安装服务失败", r.error(),
                            {"  - macOS/Linux: 使用 sudo tavro-service install", kWindowsHint});
        }
        line(out, "✅ 服务安装成功!");
        line(out, "\n后续操作:");
        line(out, fmt::format("  启动服务: {} start", prog));
        line(out, fmt::format("  查看状态: {} status", prog));
        return 0;
    }
    if (cmd == "uninstall") {
        // A running service is stopped before its registration is removed. A failed status query
        // skips the stop, and a failed stop gives a warning while the uninstall is still tried.
        if (auto st = mgr.Status(); st && *st == platform::ServiceStatus::Running) {
            line(out, "正在停止服务...");
            if (auto r = mgr.Stop(); !r) line(out, fmt::format("⚠️  停止服务失败: {}", r.error()));
        }
        if (auto r = mgr.Uninstall(); !r) {
            return failWith(out, "❌ 卸载服务失败", r.error(),
                            {"  - macOS/Linux: 使用 sudo tavro-service uninstall", kWindowsHint});
        }
        line(out, "✅ 服务卸载成功!");
        return 0;
    }
    if (cmd == "start") {
        if (auto r = mgr.Start(); !r) {
            return failWith(out, "❌ 启动服务失败", r.error(),
                            {"  - 如果服务未安装，请先运行: install",
                             "  - macOS/Linux: 使用 sudo tavro-service start", kWindowsHint});
        }
        line(out, "✅ 服务启动成功!");
        line(out, fmt::format("查看状态: {} status", prog));
        return 0;
    }
    if (cmd == "stop") {
        if (auto r = mgr.Stop(); !r) {
            return failWith(out, "❌ 停止服务失败", r.error(),
                            {"  - macOS/Linux: 使用 sudo tavro-service stop", kWindowsHint});
        }
        line(out, "✅ 服务停止成功!");
        return 0;
    }
    if (cmd == "restart") {
        if (auto r = mgr.Restart(); !r) {
            return failWith(out, "❌ 重启服务失败", r.error(),
                            {"  - macOS/Linux: 使用 sudo tavro-service restart", kWindowsHint});
        }
        line(out, "✅ 服务重启成功!");
        line(out, fmt::format("查看状态: {} status", prog));
        return 0;
    }
    // Returns 0 even when the query failed, since printStatus reports that failure in its text.
    if (cmd == "status") {
        printStatus(out, prog, mgr.Status());
        return 0;
    }
    if (cmd == "version") {
        out << fmt::format("tavro-service version: {}\n", build::kVersion);
        return 0;
    }
    // Both "help" and an unrecognised command end up here, with the usage text and status 0.
    line(out, kUsage);
    return 0;
}

int Main(int argc, char** argv) {
    // Comes before the guard so that the reporter already has its settings if a fault is caught
    // and handlePanic has to send a report.
    initSentry();
    // Lives outside the lambda because GuardFault discards what the body returns.
    int status = 0;
    GuardFault([&] {
        std::vector<std::string> args(argv, argv + argc);
        CliContext ctx{
            .out = std::cout,
            .makeManager = []() -> Result<std::unique_ptr<platform::ServiceManager>> {
                // The path of the running executable goes into the service definition, and a
                // failed lookup becomes the manager's creation error.
                auto exe = platform::ExecutablePath();
                if (!exe) return std::unexpected(exe.error());
                return platform::NewServiceManager(platform::TavroServiceDefinition(*exe));
            },
            .runService = []() -> Result<> {
                // The Program exists for one run and is destroyed when this lambda returns, before
                // Main flushes reports and shuts the runtime down.
                Program program;
                return RunUnderSignals(program);
            },
        };
        status = RunCli(args, ctx);
        std::cout.flush();
    });
    if (status != 0) {
        // Failures end at once, without waiting for queued reports.
        std::cout.flush();
        ExitProcess(status);
    }
    // Waits at most 3 seconds and returns at once when nothing is queued or being sent. The result
    // is ignored, so an undelivered report does not change the exit status.
    Reporter().Flush(std::chrono::seconds(3));
    runtime::Shutdown();
    return 0;
}

}  // namespace tavro::app
