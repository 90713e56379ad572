/*
 * Registers a service with launchd or systemd by rendering its definition into a plist or unit
 * file below the root and driving launchctl or systemctl through the runner. Install comes first
 * and refuses to replace an existing file; the other operations refer to that file or to the
 * service name. Neither Install starts the service: the launchd one just writes the file, while
 * the systemd one also reloads and enables the unit. Status combines the tool's answer with the
 * presence of the file.
 */
#include "platform/service_manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace fs = std::filesystem;

namespace tavro::platform {
namespace {

// Works in a single pass, so the ampersands it emits are not escaped a second time. Other bytes
// pass through unchanged, which keeps UTF-8 text intact.
std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// The leading slash has to go, because appending an absolute path to an fs::path replaces what was
// there. With root "/tmp/t", "/etc/x" becomes "/tmp/t/etc/x"; with root "/" it stays "/etc/x".
std::string underRoot(const std::string& root, std::string_view abs) {
    fs::path p(root);
    p /= fs::path(std::string(abs)).relative_path();
    return p.string();
}

Result<> writeFile(const std::string& path, const std::string& content, fs::perms mode) {
    std::error_code ec;
    // A failure to create the directory is not reported here; it surfaces as the open error below.
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return failf("open {}: {}", path, std::strerror(errno));
    out << content;
    // Closing flushes the buffered content, so a late write error, such as a full disk, shows up
    // in the stream state tested next.
    out.close();
    if (!out) return failf("write {}: {}", path, std::strerror(errno));
    fs::permissions(path, mode, ec);
    return {};
}

// A command that exits non-zero is a failure carrying its output.
Result<CommandResult> runChecked(CommandRunner& runner, const std::string& program,
                                 const std::vector<std::string>& args) {
    auto r = runner.Run(program, args);
    // The command never produced an exit status, so the runner's own error is passed on unchanged.
    if (!r) return std::unexpected(r.error());
    if (r->exitStatus != 0) {
        // Trailing line breaks are trimmed so they do not end up in the error message. Output
        // consisting only of line breaks counts as empty and yields the shorter message.
        std::string out = r->output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        std::string line = program;
        for (const auto& a : args) line += " " + a;
        if (out.empty()) return failf("\"{}\" failed: exit status {}", line, r->exitStatus);
        return failf("\"{}\" failed: exit status {}: {}", line, r->exitStatus, out);
    }
    return r;
}

}  // namespace

// One option list serves both renderers: the plist reads KeepAlive, RunAtLoad and SessionCreate as
// bool, the unit reads Restart and SuccessExitStatus as text. A value must be stored with the type
// its renderer looks for, which is why text is spelled out as std::string.
ServiceDefinition TavroServiceDefinition(std::string executable) {
    return ServiceDefinition{
        .name = "tavro",
        .displayName = "Tavro Service",
        .description = "Tavro 控制服务器",
        .executable = std::move(executable),
        .options =
            {
                {"KeepAlive", true},
                {"RunAtLoad", true},
                {"SessionCreate", false},
                {"Restart", std::string("always")},
                {"SuccessExitStatus", std::string("0 3")},
                {"UserName", std::string("LocalSystem")},
                {"StartType", std::string("automatic")},
                {"OnFailure", std::string("restart")},
                {"OnFailureDelayDuration", std::string("5s")},
                {"OnFailureResetPeriod", 30},
                {"Password", std::string()},
            },
    };
}

// ---- launchd ----

LaunchdManager::LaunchdManager(ServiceDefinition def, CommandRunner& runner, std::string root)
    : def_(std::move(def)), runner_(runner), root_(std::move(root)) {}

std::string LaunchdManager::JobPath() const {
    return underRoot(root_, "/Library/LaunchDaemons/" + def_.name + ".plist");
}

std::string LaunchdManager::RenderPlist(const ServiceDefinition& def) {
    // The first entry matching both key and type wins. A KeepAlive stored as the int 1 would be
    // passed over and the default used.
    auto boolOption = [&](std::string_view key, bool dflt) {
        for (const auto& [k, v] : def.options) {
            if (k == key && std::holds_alternative<bool>(v)) return std::get<bool>(v);
        }
        return dflt;
    };
    auto tag = [](bool b) { return b ? "<true/>" : "<false/>"; };
    // Ends in a dot because the suffixes are added below: the name "tavro" gives
    // /var/log/tavro.err.log and /var/log/tavro.out.log. These paths are for the running job and
    // are not placed below the root.
    std::string logPattern = "/var/log/" + def.name + ".";
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out +=
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n<dict>\n";
    out += "\t<key>Disabled</key>\n\t<false/>\n";
    out += fmt::format("\t<key>KeepAlive</key>\n\t{}\n", tag(boolOption("KeepAlive", true)));
    out += fmt::format("\t<key>Label</key>\n\t<string>{}</string>\n", xmlEscape(def.name));
    // The executable is a single array element, so spaces in its path need no quoting, only XML
    // escaping.
    out += fmt::format("\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>{}</string>\n\t</array>\n",
                       xmlEscape(def.executable));
    out += fmt::format("\t<key>RunAtLoad</key>\n\t{}\n", tag(boolOption("RunAtLoad", true)));
    out += fmt::format("\t<key>SessionCreate</key>\n\t{}\n", tag(boolOption("SessionCreate", false)));
    out += fmt::format("\t<key>StandardErrorPath</key>\n\t<string>{}err.log</string>\n",
                       xmlEscape(logPattern));
    out += fmt::format("\t<key>StandardOutPath</key>\n\t<string>{}out.log</string>\n",
                       xmlEscape(logPattern));
    out += "</dict>\n</plist>\n";
    return out;
}

Result<> LaunchdManager::Install() {
    std::string path = JobPath();
    std::error_code ec;
    // An installed job is never overwritten; a changed definition takes effect only after
    // Uninstall and a new Install.
    if (fs::exists(path, ec)) return failf("Init already exists: {}", path);
    return writeFile(path, RenderPlist(def_),
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read);
}

// Stop runs before the removal because unload is given the path of the plist. Its result is
// ignored so that a job that is not loaded can still be removed.
Result<> LaunchdManager::Uninstall() {
    (void)Stop();
    std::error_code ec;
    // fs::remove returns false without an error when the file does not exist, so uninstalling
    // twice succeeds.
    if (!fs::remove(JobPath(), ec) && ec) return failf("remove {}: {}", JobPath(), ec.message());
    return {};
}

Result<> LaunchdManager::Start() {
    auto r = runChecked(runner_, "launchctl", {"load", JobPath()});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<> LaunchdManager::Stop() {
    auto r = runChecked(runner_, "launchctl", {"unload", JobPath()});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<> LaunchdManager::Restart() {
    // A failed unload ends the restart here, and Start is not attempted.
    if (auto r = Stop(); !r) return r;
    // Leaves launchd a short pause between unloading the job and loading it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Start();
}

// Output containing an entry like "PID" = 412; means running. Everything else, including a
// launchctl that could not be run, falls through to the file check, so a runner error is not
// returned as such.
Result<ServiceStatus> LaunchdManager::Status() {
    auto r = runner_.Run("launchctl", {"list", def_.name});
    if (r) {
        static const std::regex kPid("\"PID\" = ([0-9]+);");
        if (std::regex_search(r->output, kPid)) return ServiceStatus::Running;
    }
    std::error_code ec;
    if (fs::exists(JobPath(), ec)) return ServiceStatus::Stopped;
    return fail("the service is not installed");
}

// ---- systemd ----

SystemdManager::SystemdManager(ServiceDefinition def, CommandRunner& runner, std::string root)
    : def_(std::move(def)), runner_(runner), root_(std::move(root)) {}

std::string SystemdManager::UnitPath() const {
    return underRoot(root_, "/etc/systemd/system/" + def_.name + ".service");
}

std::string SystemdManager::RenderUnit(const ServiceDefinition& def) {
    auto textOption = [&](std::string_view key, std::string dflt) {
        for (const auto& [k, v] : def.options) {
            if (k == key && std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
        }
        return dflt;
    };
    std::string exe = def.executable;
    // systemd splits ExecStart at whitespace, so such a path is wrapped in double quotes, with
    // inner quotes and backslashes escaped. A path like /opt/my app/tavro stays one word, while
    // /usr/bin/tavro is written as it is.
    if (exe.find_first_of(" \t\"\\") != std::string::npos) {
        std::string quoted = "\"";
        for (char c : exe) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        exe = quoted + "\"";
    }
    std::string out;
    out += "[Unit]\n";
    out += "Description=" + def.description + "\n";
    out += "After=network-online.target\n";
    out += "Wants=network-online.target\n\n";
    out += "[Service]\n";
    out += "Type=simple\n";
    out += "ExecStart=" + exe + "\n";
    out += "Restart=" + textOption("Restart", "always") + "\n";
    out += "RestartSec=5\n";
    // systemd treats these exit codes as a clean end. With Restart=always the service is started
    // again after them too.
    out += "SuccessExitStatus=" + textOption("SuccessExitStatus", "0 3") + "\n";
    out += "StartLimitIntervalSec=0\n\n";
    out += "[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return out;
}

Result<> SystemdManager::systemctl(std::vector<std::string> args) {
    auto r = runChecked(runner_, "systemctl", args);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<> SystemdManager::Install() {
    std::string path = UnitPath();
    std::error_code ec;
    if (fs::exists(path, ec)) return failf("Init already exists: {}", path);
    if (auto r = writeFile(path, RenderUnit(def_),
                           fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
        !r) {
        return r;
    }
    // The reload makes systemd pick up the new file before the unit is enabled. If either step
    // fails the file stays on disk, so Uninstall must run before another Install.
    if (auto r = systemctl({"daemon-reload"}); !r) return r;
    return systemctl({"enable", def_.name + ".service"});
}

// Stop and disable run while the unit file still exists, and their failures are ignored so that a
// stopped or never enabled service can be removed. The closing reload lets systemd drop the
// deleted unit.
Result<> SystemdManager::Uninstall() {
    (void)Stop();
    (void)systemctl({"disable", def_.name + ".service"});
    std::error_code ec;
    if (!fs::remove(UnitPath(), ec) && ec) return failf("remove {}: {}", UnitPath(), ec.message());
    (void)systemctl({"daemon-reload"});
    return {};
}

Result<> SystemdManager::Start() { return systemctl({"start", def_.name + ".service"}); }
Result<> SystemdManager::Stop() { return systemctl({"stop", def_.name + ".service"}); }
Result<> SystemdManager::Restart() { return systemctl({"restart", def_.name + ".service"}); }

Result<ServiceStatus> SystemdManager::Status() {
    std::error_code ec;
    // The file decides first whether the service is installed, since is-active does not tell a
    // missing unit from a stopped one.
    if (!fs::exists(UnitPath(), ec)) return fail("the service is not installed");
    auto r = runner_.Run("systemctl", {"is-active", def_.name + ".service"});
    // Unlike the launchd variant, a systemctl that cannot be run is reported as an error.
    if (!r) return std::unexpected(r.error());
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Only "active" with exit status 0 counts as running; states such as "activating" or "failed"
    // are reported as Stopped.
    if (r->exitStatus == 0 && out == "active") return ServiceStatus::Running;
    return ServiceStatus::Stopped;
}

Result<std::unique_ptr<ServiceManager>> NewServiceManager(const ServiceDefinition& def) {
#ifdef __APPLE__
    return std::unique_ptr<ServiceManager>(
        std::make_unique<LaunchdManager>(def, DefaultCommandRunner()));
#else
    return std::unique_ptr<ServiceManager>(
        std::make_unique<SystemdManager>(def, DefaultCommandRunner()));
#endif
}

Result<std::string> ExecutablePath() {
#ifdef __APPLE__
    char buf[4096];
    uint32_t size = sizeof buf;
    // A non-zero return means the path does not fit in the buffer.
    if (_NSGetExecutablePath(buf, &size) != 0) return fail("executable path too long");
    std::error_code ec;
    // The reported path may contain symbolic links or relative parts; canonical resolves both.
    auto p = fs::canonical(buf, ec);
    if (ec) return fail(ec.message());
    return p.string();
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("readlink /proc/self/exe: {}", ec.message());
    return p.string();
#endif
}

}  // namespace tavro::platform
