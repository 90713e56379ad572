#include "net/kill_switch_linux.hpp"

#include "core/log.hpp"
#include "core/strings.hpp"
#include "net/direct_dialer.hpp"
#include "net/interface_name.hpp"

namespace tavro::net {
namespace {

// What counts as the local network: private and link-local ranges, multicast and broadcast.
// Printers, file shares, DHCP and neighbour discovery keep working; nothing here is routed
// beyond the nearest router.
constexpr std::string_view kLocalIPv4 =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255";
constexpr std::string_view kLocalIPv6 = "fe80::/10, fc00::/7, ff00::/8";

// The verdicts one chain applies to packets leaving (output) or crossing (forward) the machine.
std::string chainBody(std::string_view device) {
    return fmt::format(
        "\t\toifname \"lo\" accept\n"
        "\t\toifname \"{}\" accept\n"
        "\t\tmeta mark {} accept\n"
        // Answers to connections that came in (a local server's replies) and the ICMP errors
        // that belong to a known flow; a new connection out is never one of these.
        "\t\tct direction reply ct state established accept\n"
        "\t\tct state related accept\n"
        "\t\tip daddr {{ {} }} accept\n"
        "\t\tip6 daddr {{ {} }} accept\n"
        // Neighbour discovery may address an on-link router by its global address.
        "\t\ticmpv6 type {{ nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit }} accept\n",
        device, kDirectDialMark, kLocalIPv4, kLocalIPv6);
}

std::string output(const Result<platform::CommandResult>& r) {
    return r ? std::string(TrimSpace(r->output)) : r.error().message;
}

}  // namespace

std::string LinuxKillSwitchRuleset(std::string_view device) {
    const std::string body = chainBody(device);
    return fmt::format(
        "table inet {0}\n"
        "delete table inet {0}\n"
        "table inet {0} {{\n"
        "\tchain output {{\n"
        "\t\ttype filter hook output priority filter; policy drop;\n"
        "{1}"
        "\t}}\n"
        "\tchain forward {{\n"
        "\t\ttype filter hook forward priority filter; policy drop;\n"
        "{1}"
        "\t}}\n"
        "}}\n",
        kKillSwitchTable, body);
}

std::string LinuxKillSwitchRemoval() {
    return fmt::format("table inet {0}\ndelete table inet {0}\n", kKillSwitchTable);
}

LinuxKillSwitch::LinuxKillSwitch(platform::CommandRunner& runner, std::string device)
    : runner_(runner), device_(std::move(device)) {}

Result<void> LinuxKillSwitch::Engage() {
    // The name goes into rule text: only a name the kernel would take, which has no quote.
    if (!IsValidInterfaceName(device_) || device_.find('"') != std::string::npos) {
        return failf("kill switch: invalid device name \"{}\"", device_);
    }
    auto r = runner_.RunWithInput("nft", {"-f", "-"}, LinuxKillSwitchRuleset(device_));
    if (!r || r->exitStatus != 0) {
        return failf("kill switch: nft refused the rule set: {}", output(r));
    }
    log::Info("[killswitch] Engaged: only {}, marked sockets, loopback and the local network may "
              "send (table inet {})",
              device_, kKillSwitchTable);
    return {};
}

void LinuxKillSwitch::Release() {
    auto r = runner_.RunWithInput("nft", {"-f", "-"}, LinuxKillSwitchRemoval());
    if (!r || r->exitStatus != 0) {
        log::Warn("[killswitch] Failed to remove table inet {}: {}; remove it by hand with "
                  "\"nft delete table inet {}\"",
                  kKillSwitchTable, output(r), kKillSwitchTable);
        return;
    }
    log::Info("[killswitch] Released");
}

bool LinuxKillSwitch::InPlace() {
    auto r = runner_.Run("nft", {"list", "table", "inet", std::string(kKillSwitchTable)});
    return r && r->exitStatus == 0;
}

}  // namespace tavro::net
