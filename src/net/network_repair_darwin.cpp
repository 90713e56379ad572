/*
 * Resets macOS networking by running system tools one after another: routes are flushed, each
 * network service loses its DNS servers and is switched off and on, and the DNS caches are
 * refreshed. The first command that cannot be run ends the sequence with its error.
 */
#include "net/network_repair_darwin.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace tavro::net {

std::vector<std::string> ParseNetworkServices(std::string_view output) {
    std::vector<std::string> out;
    bool header = true;
    std::size_t pos = 0;
    // The bound is inclusive, so text ending in a newline yields one last empty line, which is
    // dropped below. Without a further newline, pos becomes size + 1 and ends the loop.
    while (pos <= output.size()) {
        auto nl = output.find('\n', pos);
        std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (header) {
            header = false;
            continue;
        }
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

Result<> RepairDarwinNetwork(platform::CommandRunner& runner, const Pause& pause) {
    // Fails only when the program could not run; a non-zero exit status comes back as a normal
    // result.
    auto run = [&](const std::string& program, const std::vector<std::string>& args) -> Result<platform::CommandResult> {
        auto r = runner.Run(program, args);
        if (!r) return failWrap(fmt::format("{} could not run", program), r.error());
        return r;
    };
    log::Info("[HandleFixNetwork] === 清空路由表 ===");
    if (auto r = run("route", {"-n", "flush"}); !r) return std::unexpected(r.error());

    log::Info("[HandleFixNetwork] === 清空所有网络服务的 DNS ===");
    auto listed = run("networksetup", {"-listallnetworkservices"});
    if (!listed) return std::unexpected(listed.error());
    for (const auto& service : ParseNetworkServices(listed->output)) {
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"-setdnsservers", service, "Empty"}, {"-setnetworkserviceenabled", service, "off"}}) {
            if (auto r = run("networksetup", args); !r) return std::unexpected(r.error());
        }
        // The two pauses give the system time to settle after each switch, adding one second per
        // service.
        pause(std::chrono::milliseconds(500));
        if (auto r = run("networksetup", {"-setnetworkserviceenabled", service, "on"}); !r) {
            return std::unexpected(r.error());
        }
        pause(std::chrono::milliseconds(500));
    }

    log::Info("[HandleFixNetwork] === 刷新 DNS 缓存 ===");
    if (auto r = run("dscacheutil", {"-flushcache"}); !r) return std::unexpected(r.error());
    auto last = run("killall", {"-HUP", "mDNSResponder"});
    if (!last) return std::unexpected(last.error());
    // This is the one exit status that decides the outcome.
    if (last->exitStatus != 0) return failf("exit status {}", last->exitStatus);
    return {};
}

}  // namespace tavro::net
