/*
 * Points a macOS host's traffic and DNS at a VPN device and later puts them back, by running
 * route, ifconfig, scutil and networksetup and reading their text output. Setting saves what it is
 * about to change through the backup keeper before changing it; removal and crash recovery share
 * removeLocked, which works from those saved records. Values taken from command output or from a
 * backup are checked before they are put into a command or a scutil script. The public entry
 * points take mu_, and the private steps count on it being held. Once the device has its address,
 * a failing step is logged and the rest still runs.
 */
#include "net/host_network_darwin.hpp"

#include <algorithm>
#include <ranges>
#include <sstream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "net/interface_name.hpp"
#include "net/resolv_conf.hpp"

namespace tavro::net {
namespace {

using platform::CommandResult;

// Stands in for the gateway when removal is given one that is not IPv4, and in crash recovery,
// where no caller is there to name one.
constexpr std::string_view kDeviceGateway = "198.18.0.1";
constexpr std::string_view kDarwinDNS = "198.18.0.2";

// The views point into the given text, so that text must outlive them. A trailing newline yields a
// last empty line ("a\n" gives "a" and ""), which is why callers skip or tolerate empty lines.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto part : std::views::split(text, '\n')) out.emplace_back(part.begin(), part.end());
    return out;
}

// A command that ran but exited non-zero still has a value here, so its own output is shown; the
// error message is used only when there is no result at all.
std::string outputOf(const Result<CommandResult>& r) {
    return r ? std::string(TrimSpace(r->output)) : r.error().message;
}

// Can read "exit status 0" for networksetup, which may fail with that status; callers therefore
// log outputOf() beside it.
std::string errorOf(const Result<CommandResult>& r) {
    return r ? fmt::format("exit status {}", r->exitStatus) : r.error().message;
}

// There are two ways to fail: no result at all, or a result with a non-zero exit status. Testing
// the Result alone would miss the second.
bool succeeded(const Result<CommandResult>& r) { return r && r->exitStatus == 0; }

// Also false when there is no result, so a negated call proves nothing by itself. networksetupOK
// tests succeeded() first for that reason.
bool contains(const Result<CommandResult>& r, std::string_view marker) {
    return r && r->output.find(marker) != std::string::npos;
}

// networksetup reports some failures with exit status 0 and a message.
bool networksetupOK(const Result<CommandResult>& r) {
    return succeeded(r) && !contains(r, "** Error") && !contains(r, "not a recognized network service");
}

// Accepts a plain address only: no host name, prefix length or IPv6. A string that passes has no
// blank or line break and can be pasted into a scutil line.
bool isIPv4(std::string_view s) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(s), ec);
    return !ec;
}

// Takes both families, because the DNS servers a user had before may well be IPv6.
bool isIP(std::string_view s) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(s), ec);
    return !ec;
}

// A dynamic-store service identifier: a UUID as configd prints it.
bool isServiceID(std::string_view s) {
    // Checks the characters, not the UUID layout. What matters is that no slash, blank or line
    // break gets through, since the id is pasted into keys such as
    // State:/Network/Service/<id>/DNS.
    return !s.empty() && s.size() <= 64 && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

// A key that passes stays a single word after "d.add". Unlike a service id it may hold an
// underscore but no hyphen.
bool isDictKey(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    });
}

// A network service name is chosen by any local user. It only ever travels as one argument of
// networksetup, where every character but a line break or a control character is just text.
bool isServiceName(std::string_view s) {
    // The parameter is unsigned char so that the bytes of a UTF-8 name (0x80 and up) pass. As a
    // signed char they would be negative, compare below 0x20 and be refused as control characters.
    return !s.empty() && s.size() <= 255 &&
           std::ranges::none_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Both tests are needed because the name is used both as an ifconfig argument and as a word, or
// part of a key, in a scutil script.
bool isDeviceName(std::string_view s) { return IsValidInterfaceName(s) && IsScutilWord(s); }

// "Key : value" as scutil prints a dictionary entry.
std::optional<std::pair<std::string_view, std::string_view>> entry(std::string_view line) {
    // Splits at the first separator only, so "0 : a : b" gives the key "0" and the value "a : b".
    // A line without the spaced colon, such as a lone "}", gives nothing. Both halves are views
    // into the line.
    auto sep = line.find(" : ");
    if (sep == std::string_view::npos) return std::nullopt;
    return std::pair{TrimSpace(line.substr(0, sep)), TrimSpace(line.substr(sep + 3))};
}

}  // namespace

bool IsScutilWord(std::string_view s) {
    // scutil splits its lines into words at blanks and reads quotes and a leading "*" or "#" as
    // syntax; none of these may appear in a value.
    if (s.empty() || s.size() > 255 || s.front() == '*' || s.front() == '#') return false;
    // Bytes outside ASCII are refused whether char is signed or not: they either compare as
    // negative or lie above 0x7f.
    return std::ranges::all_of(s, [](char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\';
    });
}

// Without a valid service id there is nothing to address DNS settings to, so that is an error. The
// interface is optional, and a repeated key overwrites the earlier value.
Result<PrimaryNetwork> ParsePrimaryNetwork(std::string_view out) {
    PrimaryNetwork p;
    for (auto line : lines(out)) {
        auto kv = entry(line);
        if (!kv) continue;
        if (kv->first == "PrimaryService") p.serviceUUID = kv->second;
        if (kv->first == "PrimaryInterface") p.interfaceName = kv->second;
    }
    if (p.serviceUUID.empty()) return fail("无法找到 PrimaryService UUID");
    if (!isServiceID(p.serviceUUID)) return failf("invalid PrimaryService \"{}\"", p.serviceUUID);
    // A bad interface name is dropped instead of failing the parse. primaryNetwork then returns no
    // service name, and setDNS skips networksetup but can still use the service id.
    if (!p.interfaceName.empty() && !IsValidInterfaceName(p.interfaceName)) p.interfaceName.clear();
    return p;
}

// Works on pairs of lines: the numbered line sets the candidate name, and the hardware line after
// it decides whether that name is the answer. For the sample below and "en0" the result is
// "Wi-Fi". Finding no match is an error.
Result<std::string> ParseServiceName(std::string_view order, std::string_view iface) {
    // (1) Wi-Fi
    // (Hardware Port: Wi-Fi, Device: en0)
    // A disabled service is listed as "(*) Name". The device is compared whole: "en1" is not
    // "en10".
    std::string current;
    for (auto raw : lines(order)) {
        auto line = TrimSpace(raw);
        if (line.starts_with("(Hardware Port:")) {
            auto dev = line.find("Device: ");
            if (dev == std::string_view::npos || current.empty()) continue;
            // Skips the eight characters of "Device: ", leaving "en0)" in the sample, and then
            // drops the closing parenthesis.
            auto name = line.substr(dev + 8);
            if (name.ends_with(')')) name.remove_suffix(1);
            if (TrimSpace(name) == iface) return current;
            continue;
        }
        // Any line other than a hardware line ends the previous pair, so a heading or blank line
        // cannot leave an old name to be matched with a later device.
        current.clear();
        if (!line.starts_with('(')) continue;
        auto close = line.find(") ");
        if (close == std::string_view::npos) continue;
        // For "(1) Wi-Fi" the parenthesis is found at 2, so the index is "1" and the name starts
        // at 4. Only digits or "*" count as an index, which keeps other text in parentheses from
        // being taken for a service.
        auto index = line.substr(1, close - 1);
        if (index == "*" || (!index.empty() && std::ranges::all_of(index, [](char c) { return c >= '0' && c <= '9'; }))) {
            current = std::string(line.substr(close + 2));
        }
    }
    return failf("未找到接口 {} 对应的网络服务", iface);
}

// Keeps the lines after the one that opens the dictionary, indentation included and blank lines
// dropped. A closing "}" stays in the result, and RenderDictionary passes over it. Output with no
// dictionary gives an empty string.
std::string ParseDictionaryBody(std::string_view out) {
    std::vector<std::string_view> kept;
    bool inside = false;
    for (auto line : lines(out)) {
        if (!inside) {
            inside = line.find("<dictionary>") != std::string_view::npos;
            continue;
        }
        if (line.find("</dictionary>") != std::string_view::npos) break;
        if (TrimSpace(line).empty()) continue;
        kept.push_back(line);
    }
    std::string body;
    for (auto l : kept) {
        if (!body.empty()) body += '\n';
        body += l;
    }
    return body;
}

std::vector<std::string> RenderDictionary(std::string_view body) {
    std::vector<std::string> out;
    std::string arrayKey;          // inside "Key : <array> {"
    std::vector<std::string> values;
    bool arrayOK = true;
    int skipDepth = 0;             // inside something that is not rendered (a nested dictionary)
    for (auto raw : lines(body)) {
        auto line = TrimSpace(raw);
        if (line.empty()) continue;
        // Counts braces until the skipped block is closed. A nested dictionary that holds an array
        // goes 1, 2, 1, 0, and entries are read again only after the last "}".
        if (skipDepth > 0) {
            if (line.ends_with('{')) ++skipDepth;
            if (line == "}") --skipDepth;
            continue;
        }
        // A non-empty key is itself the mark of being inside an array, so it must be cleared at
        // the closing brace or the entries that follow would be read as elements.
        if (!arrayKey.empty()) {
            if (line == "}") {
                // An array is written whole or not at all: one refused element drops the list, so
                // no shortened list takes the place of the saved one. An empty array is left out
                // by the same test.
                if (arrayOK && !values.empty()) {
                    std::string l = "d.add " + arrayKey + " *";
                    for (const auto& v : values) l += " " + v;
                    out.push_back(std::move(l));
                } else {
                    log::Warn("[route-darwin] DNS backup: array {} left out (unsafe value)", arrayKey);
                }
                arrayKey.clear();
                values.clear();
                continue;
            }
            auto kv = entry(line);
            if (kv && IsScutilWord(kv->second)) {
                values.emplace_back(kv->second);
            } else {
                arrayOK = false;
            }
            continue;
        }
        if (line == "}") continue;  // the dictionary's own end
        auto kv = entry(line);
        if (!kv || !isDictKey(kv->first)) {
            // A refused line may still open a block. Its contents have to be skipped as well, or
            // they would be rendered as entries of the outer dictionary.
            if (line.ends_with('{')) skipDepth = 1;
            log::Warn("[route-darwin] DNS backup: line left out: {}", line);
            continue;
        }
        // Must come before the general test for "{" below, which would match an array too and skip
        // it.
        if (kv->second == "<array> {") {
            arrayKey = kv->first;
            arrayOK = true;
            continue;
        }
        if (kv->second.ends_with('{')) {
            skipDepth = 1;
            log::Warn("[route-darwin] DNS backup: nested entry {} left out", kv->first);
            continue;
        }
        // Drops just this entry; the others are still rendered. A value with a blank, such as "my
        // lan", would reach scutil as two words.
        if (!IsScutilWord(kv->second)) {
            log::Warn("[route-darwin] DNS backup: entry {} left out (unsafe value)", kv->first);
            continue;
        }
        out.push_back(fmt::format("d.add {} {}", kv->first, kv->second));
    }
    return out;
}

// Members are initialised in the order the class declares them, so keeper_ has to be declared
// before settings_: runDir must be read before settings is moved from. The keeper holds a
// reference to the store, which must therefore outlive this object.
DarwinHostNetwork::DarwinHostNetwork(platform::CommandRunner& runner, BackupStore& store,
                                     DarwinHostNetworkSettings settings)
    : runner_(runner), keeper_(store, settings.runDir), settings_(std::move(settings)) {}

// A non-zero exit status comes back as a value, not as an error, so callers test the result with
// succeeded() or networksetupOK().
Result<CommandResult> DarwinHostNetwork::run(const std::string& program,
                                             const std::vector<std::string>& args) {
    log::Debug("[route-darwin] exec: {}", platform::CommandLine(program, args));
    return runner_.Run(program, args);
}

// Sends the whole script to one scutil process on standard input, because the dictionary built by
// the d.* commands exists only within that session. Each element becomes one line, so no element
// may contain a line break.
Result<CommandResult> DarwinHostNetwork::runScript(const std::vector<std::string>& script) {
    std::string input;
    for (const auto& l : script) input += l + "\n";
    // The first element is "open" in the scripts built here, so the second is logged; the size
    // test guards that index.
    log::Debug("[route-darwin] scutil: {}", script.size() > 1 ? script[1] : std::string());
    return runner_.RunWithInput("scutil", {}, input);
}

// The settings can supply their own sleep, which lets a caller run these steps without real
// waiting. The wait happens with mu_ held.
void DarwinHostNetwork::pause(std::chrono::milliseconds d) {
    if (settings_.sleep) {
        settings_.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

Result<void> DarwinHostNetwork::setSystemDefaultRoute(const Interface& iface,
                                                      const std::string& gateway,
                                                      const std::string& device) {
    std::lock_guard lk(mu_);
    log::Info("[route-darwin] Setting system default route via {} on {}", gateway, device);
    // The name goes into ifconfig arguments and scutil lines further down, so it is checked before
    // any command has run and a refusal leaves the host unchanged.
    if (!isDeviceName(device)) {
        return failf("failed to configure interface: invalid device name \"{}\"", device);
    }
    if (!isIPv4(gateway)) return failf("failed to configure interface: invalid address \"{}\"", gateway);

    // The same address serves as the local and the peer end of the point-to-point device, hence
    // the host mask. This is the last step that can make the call fail.
    auto up = run("ifconfig", {device, "inet", gateway, gateway, "netmask", "255.255.255.255", "up"});
    if (!succeeded(up)) {
        return failf("failed to configure interface: {}: {}", errorOf(up), outputOf(up));
    }
    // The gateway is backed up before a route changes: a crash in between must find it. A
    // backup still here belongs to a set that was never undone and holds the user's own
    // gateway, not whatever is primary now.
    std::optional<Interface> primary = settings_.primary ? settings_.primary() : std::nullopt;
    // The gateway in use now is preferred over the one in iface, which is used only if no primary
    // interface is found.
    const std::string physicalGateway = primary ? primary->Gateway : iface.Gateway;
    HostBackup backup = keeper_.Load();
    // With no usable IPv4 gateway the record is still created, with an empty gateway: crash
    // recovery needs it to learn the device, and restoreGateway does nothing for an empty one.
    if (!backup.route) {
        backup.route.emplace();
        backup.route->DefaultGateway = isIPv4(physicalGateway) ? physicalGateway : std::string();
    }
    // The device is updated even in a kept backup, because removal after a crash has to take down
    // the device used last.
    backup.route->Device = device;
    keeper_.Save(backup);
    if (!backup.route->DefaultGateway.empty()) {
        log::Info("[route-darwin] Backed up default gateway: {}", backup.route->DefaultGateway);
    }

    addSplitRoutes(gateway);
    blockIPv6(device);
    setVPNState(device, gateway);
    pause(std::chrono::milliseconds(200));
    // A failed check only warns. Setting DNS does not depend on it, and the routes stay in place
    // either way.
    if (auto r = verifyRouteEffective(gateway); !r) {
        log::Warn("[route-darwin] 路由验证警告: {} (继续设置 DNS)", r.error());
    } else {
        log::Debug("[route-darwin] 路由验证通过，继续设置 DNS");
    }
    // DNS that could not be set does not undo the routes, and the call still reports success.
    if (auto r = setDNS(std::string(kDarwinDNS)); !r) {
        log::Warn("[route-darwin] DNS not set: {}", r.error());
    }
    log::Info("[route-darwin] System default route set successfully (IPv6 disabled for leak prevention)");
    return {};
}

// "File exists" counts as done, so setting again over routes left by an earlier run raises no
// warnings.
void DarwinHostNetwork::addSplitRoutes(const std::string& gateway) {
    for (auto prefix : kSplitRoutes) {
        auto r = run("route", {"add", "-net", std::string(prefix), gateway});
        if (succeeded(r) || contains(r, "File exists")) continue;
        log::Warn("[route-darwin] Failed to add route: {}, error: {}: {}", prefix, errorOf(r), outputOf(r));
    }
}

// Takes back what addSplitRoutes added. "not in table" counts as done, so removal can be repeated
// or run when only some of the routes were set.
void DarwinHostNetwork::removeSplitRoutes(const std::string& gateway) {
    for (auto prefix : kSplitRoutes) {
        auto r = run("route", {"delete", "-net", std::string(prefix), gateway});
        if (succeeded(r) || contains(r, "not in table")) continue;
        log::Warn("[route-darwin] Failed to delete route: {}, error: {}: {}", prefix, errorOf(r),
                  outputOf(r));
    }
}

// The device carries IPv4 only. Deleting its IPv6 address is not enough: every IPv6 connection
// would leave by the physical interface. Global IPv6 is rejected instead, so applications fall
// back to IPv4 at once (no timeout) and that goes through the device.
void DarwinHostNetwork::blockIPv6(const std::string& device) {
    // The result is ignored, since a device that never had an IPv6 address has nothing to delete.
    run("ifconfig", {device, "inet6", "delete"});
    // unblockIPv6 must name the same prefix and next hop to take this route out again.
    auto r = run("route", {"add", "-inet6", "-net", std::string(kBlockedIPv6), "::1", "-reject"});
    if (!succeeded(r) && !contains(r, "File exists")) {
        log::Warn("[route-darwin] Failed to block IPv6 ({}): {}: {}; IPv6 connections bypass the VPN",
                  kBlockedIPv6, errorOf(r), outputOf(r));
        return;
    }
    log::Info("[route-darwin] IPv6 disabled on {} to prevent leaks (global IPv6 rejected)", device);
}

// Does not involve the device, so the block is lifted even when removal is given an unusable
// device name.
void DarwinHostNetwork::unblockIPv6() {
    auto r = run("route", {"delete", "-inet6", "-net", std::string(kBlockedIPv6), "::1"});
    if (!succeeded(r) && !contains(r, "not in table")) {
        log::Warn("[route-darwin] Failed to remove the IPv6 block ({}): {}: {}", kBlockedIPv6,
                  errorOf(r), outputOf(r));
    }
}

// Builds a dictionary in scutil, where "*" marks an array and "#" a number, and publishes it under
// a key that contains the device name. Both parameters are pasted in as they are and rely on the
// checks made by setSystemDefaultRoute.
void DarwinHostNetwork::setVPNState(const std::string& device, const std::string& gateway) {
    auto r = runScript({"open", "d.init", "d.add Addresses * " + gateway,
                        "d.add SubnetMasks * 255.255.255.255", "d.add InterfaceName " + device,
                        "d.add OverridePrimary # 1",
                        "set State:/Network/service/core/" + device + "/IPv4", "close"});
    if (!succeeded(r)) {
        log::Warn("[route-darwin] Failed to set VPN state via scutil: {}\n{}", errorOf(r), outputOf(r));
    }
}

// The device becomes part of the key paths, so removeLocked checks its name before calling this.
void DarwinHostNetwork::removeVPNState(const std::string& device) {
    auto r = runScript({"open", "remove State:/Network/service/core/" + device + "/IPv4",
                        "remove State:/Network/service/core/" + device + "/DNS", "close"});
    if (!succeeded(r)) {
        log::Warn("[route-darwin] Failed to remove VPN state via scutil: {}\n{}", errorOf(r),
                  outputOf(r));
    }
}

// Only the first probe decides the result; the second is just logged.
Result<void> DarwinHostNetwork::verifyRouteEffective(const std::string& gateway) {
    // With -n route prints numeric addresses. A resolved host name in the output would not match
    // the gateway looked for below.
    auto r = run("route", {"-n", "get", "8.8.8.8"});
    if (!succeeded(r)) return failf("route get failed: {}: {}", errorOf(r), outputOf(r));
    if (r->output.find("gateway: " + gateway) == std::string::npos &&
        r->output.find(gateway) == std::string::npos) {
        return failf("route to 8.8.8.8 not via TUN gateway, output: {}", TrimSpace(r->output));
    }
    auto second = run("route", {"-n", "get", "1.1.1.1"});
    if (!succeeded(second)) {
        log::Debug("[route-darwin] route get 1.1.1.1 failed: {}", errorOf(second));
    } else if (second->output.find(gateway) == std::string::npos) {
        log::Info("[route-darwin] 警告: 1.1.1.1 可能未通过 TUN gateway");
    }
    log::Info("[route-darwin] 路由验证: 8.8.8.8 -> {} ✓", gateway);
    return {};
}

void DarwinHostNetwork::removeSystemDefaultRoute(const Interface* iface, const std::string& gateway,
                                                 const std::string& device) {
    std::lock_guard lk(mu_);
    log::Info("[route-darwin] Removing system default route via {} on {} ({})", gateway, device,
              iface ? iface->Name : "no interface");
    // Removal must not fail, so an unusable gateway is replaced by the fixed one instead of being
    // refused. The interface is used only for the log line and may be null.
    removeLocked(isIPv4(gateway) ? gateway : std::string(kDeviceGateway), device);
    log::Info("[route-darwin] System default route removed successfully");
}

// The caller must hold mu_. The VPN's routes go first, then the old gateway and DNS come back, and
// the device is taken down last. Each step logs its own failures, so one that fails does not stop
// those after it.
void DarwinHostNetwork::removeLocked(const std::string& gateway, const std::string& device) {
    removeSplitRoutes(gateway);
    unblockIPv6();
    HostBackup backup = keeper_.Load();
    if (backup.route) {
        restoreGateway(*backup.route);
        backup.route.reset();
        // Saved before DNS is touched: the route record is deleted while the DNS record stays, so
        // a crash in restoreDNS leaves just the DNS part for the next start. restoreDNS loads the
        // backup again and sees this state.
        keeper_.Save(backup);
    }
    restoreDNS();
    // Checked only here, so routes, gateway and DNS are restored even if the name is unusable.
    // What follows needs a real device.
    if (!isDeviceName(device)) {
        log::Warn("[route-darwin] Invalid device name \"{}\"; its VPN state and address are left", device);
        return;
    }
    removeVPNState(device);
    if (auto r = run("ifconfig", {device, "down"}); !succeeded(r)) {
        log::Warn("[route-darwin] Failed to bring down interface: {}: {}", errorOf(r), outputOf(r));
    }
}

// The default route is re-added only when none is there now: adding it again would fail with
// "File exists" at best.
void DarwinHostNetwork::restoreGateway(const RouteBackup& backup) {
    // An empty gateway means that no IPv4 gateway was known when the backup was made.
    if (backup.DefaultGateway.empty()) return;
    if (!isIPv4(backup.DefaultGateway)) {
        log::Warn("[route-darwin] Ignoring invalid gateway backup \"{}\"", backup.DefaultGateway);
        return;
    }
    log::Info("[route-darwin] Restoring default gateway: {}", backup.DefaultGateway);
    std::optional<Interface> primary = settings_.primary ? settings_.primary() : std::nullopt;
    // Without a primary lookup in the settings this test is passed over; the add below is tried,
    // and "File exists" then tells that a default route is present.
    if (primary && !primary->Gateway.empty()) {
        log::Debug("[route-darwin] A default route via {} is in place; {} not re-added", primary->Gateway,
                   backup.DefaultGateway);
        return;
    }
    auto r = run("route", {"add", "default", backup.DefaultGateway});
    if (succeeded(r)) return;
    if (contains(r, "File exists")) {
        log::Debug("[route-darwin] Default route already present");
        return;
    }
    log::Warn("[route-darwin] Failed to restore default route: {}: {}", errorOf(r), outputOf(r));
}

// Returns whether there was anything to restore, not whether every step worked. If the DNS restore
// fails, its record is kept and the next call tries again.
bool DarwinHostNetwork::RecoverAfterCrash() {
    std::lock_guard lk(mu_);
    HostBackup backup = keeper_.Load();
    if (backup.empty()) return false;
    std::string device = backup.route ? backup.route->Device : std::string();
    // A backup may hold only the DNS record, for instance after an attempt that restored the
    // routes but not DNS. Its device is then empty, which isDeviceName refuses, and this name is
    // used instead.
    if (!isDeviceName(device)) device = "utun777";
    log::Warn("[route-darwin] Routes or DNS of an earlier run are still set (device {}); restoring "
              "them now",
              device);
    removeLocked(std::string(kDeviceGateway), device);
    log::Info("[route-darwin] Host network restored after an unclean stop");
    return true;
}

// Fails only when the primary service id cannot be found. The service name needs a second command
// and a match on the interface; if either fails it stays empty, and callers must be ready for
// that.
Result<PrimaryNetwork> DarwinHostNetwork::primaryNetwork() {
    auto r = runner_.RunWithInput("scutil", {}, "show State:/Network/Global/IPv4\nquit\n");
    if (!succeeded(r)) return failf("获取网络状态失败: {}", errorOf(r));
    auto p = ParsePrimaryNetwork(r->output);
    // Returns an error as it is, and also a result without an interface, as there would be nothing
    // to look up in the service list.
    if (!p || p->interfaceName.empty()) return p;
    auto order = run("networksetup", {"-listnetworkserviceorder"});
    if (!succeeded(order)) {
        log::Warn("[route-darwin] 获取网络服务列表失败: {}", errorOf(order));
        return p;
    }
    auto name = ParseServiceName(order->output, p->interfaceName);
    if (!name) {
        log::Warn("[route-darwin] {}", name.error());
    } else if (!isServiceName(*name)) {
        log::Warn("[route-darwin] Ignoring network service name with control characters");
    } else {
        p->serviceName = *name;
    }
    return p;
}

// Setup holds the configured settings and State those in effect, so Setup is asked first and the
// first key found wins. An empty result, when neither has the key, later makes
// restoreDNSWithScutil remove both keys instead of writing them.
std::string DarwinHostNetwork::backupDNSConfig(const std::string& serviceUUID) {
    for (const char* store : {"Setup", "State"}) {
        auto r = runScript({"open", fmt::format("show {}:/Network/Service/{}/DNS", store, serviceUUID),
                            "quit"});
        // A missing key is recognised by its text, so the exit status is not relied on alone.
        if (!succeeded(r) || contains(r, "No such key")) continue;
        std::string body = ParseDictionaryBody(r->output);
        // Lines are joined without a trailing newline: two newlines mean three lines, and an empty
        // body has to be counted as 0 separately.
        log::Info("[route-darwin] 成功备份DNS配置，配置行数: {}",
                  body.empty() ? 0 : std::ranges::count(body, '\n') + 1);
        return body;
    }
    return {};
}

// Has three kinds of result: "Empty" when no servers are set by hand, an empty string when the
// answer could not be had, otherwise the servers one per line. "Empty" is also the word
// networksetup takes to clear the list.
std::string DarwinHostNetwork::dnsServersOf(const std::string& service) {
    auto r = run("networksetup", {"-getdnsservers", service});
    if (!succeeded(r)) return {};
    if (contains(r, "There aren't any")) return "Empty";
    if (!networksetupOK(r)) return {};
    return std::string(TrimSpace(r->output));
}

// Returns an error only before anything has changed: for an empty address or an unknown primary
// network. After that the resolver file, networksetup and scutil are each tried, and a failure in
// one is logged without stopping the others.
Result<void> DarwinHostNetwork::setDNS(const std::string& dns) {
    log::Info("[route-darwin] 开始设置DNS: {}", dns);
    if (dns.empty()) return fail("DNS地址不能为空");
    auto p = primaryNetwork();
    if (!p) return std::unexpected(p.error());
    log::Debug("[route-darwin] 主网络: UUID={}, Interface={}, ServiceName={}", p->serviceUUID,
               p->interfaceName, p->serviceName);

    // Loaded again here so that the route record saved a moment ago is still present when this
    // backup is written; Save deletes records that are absent.
    HostBackup backup = keeper_.Load();
    if (!backup.dns) {
        // What was there before this service touched anything; a backup an earlier run left is
        // kept as it is, never replaced by settings that may already be ours.
        log::Info("[route-darwin] 创建新备份");
        DNSBackup b;
        ResolvConfState resolv = ReadResolvConf(settings_.resolvConfPath);
        b.OriginalResolvConf = resolv.content;
        b.ResolvConfKind = resolv.kind;
        b.ResolvConfTarget = resolv.target;
        b.OriginalDNSConfig = backupDNSConfig(p->serviceUUID);
        // Without a service name the server list stays empty, and restoring goes by the service id
        // instead.
        if (!p->serviceName.empty()) {
            b.OriginalDNSServers = dnsServersOf(p->serviceName);
            log::Info("[route-darwin] 备份 networksetup DNS: {}", b.OriginalDNSServers);
        }
        b.ServiceUUID = p->serviceUUID;
        b.InterfaceName = p->interfaceName;
        b.NetworkServiceName = p->serviceName;
        backup.dns = std::move(b);
    } else {
        log::Info("[route-darwin] 使用现有备份");
    }
    backup.dns->ConfiguredDNS = dns;
    // Saved before the first of the three changes below, so a crash between them still finds the
    // earlier settings.
    keeper_.Save(backup);

    if (auto r = WriteResolvConf(settings_.resolvConfPath, OurResolvConf(dns)); !r) {
        log::Warn("[route-darwin] 写入 resolv.conf 失败: {}", r.error());
    }
    if (!p->serviceName.empty()) {
        auto r = run("networksetup", {"-setdnsservers", p->serviceName, dns});
        if (!networksetupOK(r)) {
            log::Warn("[route-darwin] networksetup 设置 DNS 失败: {}, output: {}", errorOf(r), outputOf(r));
        } else {
            log::Info("[route-darwin] networksetup 设置 DNS 成功: {} -> {}", p->serviceName, dns);
        }
    }
    auto r = runScript({"open", "d.init", "d.add ServerAddresses * " + dns,
                        "set Setup:/Network/Service/" + p->serviceUUID + "/DNS",
                        "set State:/Network/Service/" + p->serviceUUID + "/DNS", "close"});
    if (!succeeded(r)) {
        log::Warn("[route-darwin] scutil 设置 DNS 失败: {}, output: {}", errorOf(r), outputOf(r));
    }
    clearDNSCache();
    log::Info("[route-darwin] DNS设置完成: {}", dns);
    return {};
}

// Tries networksetup first and scutil only if that did not work, then handles the resolver file in
// either case. If neither way worked, a DHCP refresh is considered. The DNS record is deleted
// unless a restore was tried and failed.
void DarwinHostNetwork::restoreDNS() {
    log::Info("[route-darwin] 开始恢复DNS");
    std::optional<DNSBackup> backup = keeper_.Load().dns;
    if (!backup) {
        log::Debug("[route-darwin] 无DNS备份数据，将尝试恢复到系统默认");
    } else {
        log::Info("[route-darwin] 找到DNS备份: ServiceUUID={}, NetworkService={}, Interface={}",
                  backup->ServiceUUID, backup->NetworkServiceName, backup->InterfaceName);
    }

    bool restored = false;
    // Tells "tried and failed" from "nothing to try". Without it, a missing backup or one with
    // neither a service name nor an id would look like a failure and be kept for another attempt.
    bool attempted = false;
    if (backup && !backup->NetworkServiceName.empty()) {
        attempted = true;
        log::Info("[route-darwin] 使用 networksetup 恢复 DNS");
        if (auto r = restoreDNSWithNetworksetup(*backup); r) {
            restored = true;
        } else {
            log::Warn("[route-darwin] networksetup 恢复失败: {}, 尝试其他方法", r.error());
        }
    }
    if (!restored && backup && !backup->ServiceUUID.empty()) {
        attempted = true;
        log::Info("[route-darwin] 使用 scutil 恢复 DNS");
        if (auto r = restoreDNSWithScutil(*backup); r) {
            restored = true;
        } else {
            log::Warn("[route-darwin] scutil 恢复失败: {}", r.error());
        }
    }
    // Whichever way the service's DNS came back, the resolver file is put back too: it is a
    // symlink the system maintains, and a file of ours left there would point tools that read it
    // at an address nobody answers.
    restoreResolvConf(backup);

    if (!restored) {
        std::string service, iface;
        if (auto p = primaryNetwork(); p) {
            service = p->serviceName;
            iface = p->interfaceName;
        }
        // Falls back to the service named in the backup. Both names are checked again because they
        // come from storage, and the interface is taken from the same record so that the two
        // belong together.
        if (service.empty() && backup && isServiceName(backup->NetworkServiceName)) {
            service = backup->NetworkServiceName;
            iface = IsValidInterfaceName(backup->InterfaceName) ? backup->InterfaceName : std::string();
        }
        if (!service.empty()) {
            std::string now = dnsServersOf(service);
            // A refresh is made only if no servers are set by hand or the answer could not be had;
            // a service that lists servers is left as it is.
            if (now.empty() || now == "Empty") {
                log::Info("[route-darwin] 当前 DNS 为空，触发 DHCP 刷新");
                refreshDHCPDNS(service, iface);
            }
        }
    }

    if (attempted && !restored) {
        log::Warn("[route-darwin] The network service's DNS was not restored; its backup is kept for "
                  "the next attempt");
    } else {
        // Reloads and clears only the DNS part, so a route record that may still be there survives
        // the save.
        HostBackup rest = keeper_.Load();
        rest.dns.reset();
        keeper_.Save(rest);
    }
    clearDNSCache();
    log::Info("[route-darwin] DNS恢复完成");
}

// A failure here makes restoreDNS go on to scutil. A server list that does not check out is
// refused before networksetup runs, so it is never applied in part.
Result<void> DarwinHostNetwork::restoreDNSWithNetworksetup(const DNSBackup& backup) {
    const std::string& service = backup.NetworkServiceName;
    if (service.empty()) return fail("无网络服务名称");
    if (!isServiceName(service)) return fail("network service name in the backup has control characters");
    std::vector<std::string> args = {"-setdnsservers", service};
    // Both "none set by hand" and "not known" lead to clearing the list, which lets the servers
    // supplied by DHCP apply again.
    if (backup.OriginalDNSServers.empty() || backup.OriginalDNSServers == "Empty") {
        log::Info("[route-darwin] 恢复为 DHCP DNS (服务: {})", service);
        args.emplace_back("Empty");
    } else {
        // Splits at any white space, so servers saved one per line become separate arguments.
        std::istringstream in(backup.OriginalDNSServers);
        for (std::string server; in >> server;) {
            if (!isIP(server)) return failf("invalid DNS server in the backup: \"{}\"", server);
            args.push_back(server);
        }
        // The first two arguments are the option and the service name; the servers start after
        // them.
        log::Info("[route-darwin] 恢复 DNS 服务器: {} -> {}", service,
                  fmt::join(args.begin() + 2, args.end(), " "));
    }
    auto r = run("networksetup", args);
    if (!networksetupOK(r)) return failf("networksetup 命令失败: {}, output: {}", errorOf(r), outputOf(r));
    log::Info("[route-darwin] networksetup DNS 恢复成功");
    return {};
}

// Writes the saved dictionary to both the Setup and State keys, the same two that setDNS
// overwrote. If nothing can be rendered from the backup, both keys are removed so that the VPN's
// server does not stay in them.
Result<void> DarwinHostNetwork::restoreDNSWithScutil(const DNSBackup& backup) {
    const std::string& id = backup.ServiceUUID;
    if (id.empty()) return fail("无服务 UUID");
    if (!isServiceID(id)) return failf("invalid service id in the backup: \"{}\"", id);
    std::vector<std::string> dict = RenderDictionary(backup.OriginalDNSConfig);
    if (!dict.empty()) {
        std::vector<std::string> script = {"open", "d.init"};
        script.insert(script.end(), dict.begin(), dict.end());
        script.push_back("set Setup:/Network/Service/" + id + "/DNS");
        script.push_back("set State:/Network/Service/" + id + "/DNS");
        script.push_back("close");
        auto r = runScript(script);
        if (!succeeded(r)) return failf("scutil 恢复失败: {}, output: {}", errorOf(r), outputOf(r));
    } else {
        runScript({"open", "remove Setup:/Network/Service/" + id + "/DNS",
                   "remove State:/Network/Service/" + id + "/DNS", "close"});
    }
    log::Info("[route-darwin] scutil DNS 恢复完成");
    return {};
}

// The decision rests on what the file holds now as well as on whether there is a backup, so the
// file may be left alone, emptied or restored.
void DarwinHostNetwork::restoreResolvConf(const std::optional<DNSBackup>& backup) {
    const std::string& path = settings_.resolvConfPath;
    switch (DecideResolvConfRestore(ReadResolvConf(path), backup.has_value())) {
        case ResolvConfRestore::LeaveAlone:
            return;
        case ResolvConfRestore::Empty:
            log::Info("[route-darwin] 清空 tavro 设置的 resolv.conf");
            if (auto r = WriteResolvConf(path, ""); !r) {
                log::Warn("[route-darwin] resolv.conf 恢复失败: {}", r.error());
            }
            return;
        case ResolvConfRestore::Backup:
            break;
    }
    log::Info("[route-darwin] 恢复 /etc/resolv.conf");
    // Reads the optional without a test, so DecideResolvConfRestore must answer Backup only when
    // it was told that a backup exists.
    if (auto r = RestoreResolvConf(path, *backup); !r) {
        log::Warn("[route-darwin] resolv.conf 恢复失败: {}", r.error());
    }
}

// Asks DHCP again for a service whose DNS servers came from it. A service configured by hand
// keeps its addresses: switching it to DHCP would take them away.
void DarwinHostNetwork::refreshDHCPDNS(const std::string& service, const std::string& iface) {
    log::Info("[route-darwin] 刷新 DHCP DNS: service={}, interface={}", service, iface);
    auto info = run("networksetup", {"-getinfo", service});
    // If the configuration cannot be read, the service counts as not using DHCP and is left alone.
    if (!succeeded(info) || !contains(info, "DHCP Configuration")) {
        log::Info("[route-darwin] {} is not configured by DHCP; not refreshed", service);
        return;
    }
    // ipconfig is tried first when the interface is known. An unknown interface or a failure leads
    // on to networksetup, which needs only the service name.
    if (!iface.empty()) {
        auto r = run("ipconfig", {"set", iface, "DHCP"});
        if (succeeded(r)) {
            log::Info("[route-darwin] ipconfig DHCP 成功");
            // Gives DHCP time to answer before restoreDNS goes on to flush the caches.
            pause(std::chrono::seconds(2));
            return;
        }
        log::Warn("[route-darwin] ipconfig DHCP 失败: {}, output: {}", errorOf(r), outputOf(r));
    }
    auto r = run("networksetup", {"-setdhcp", service});
    if (networksetupOK(r)) {
        log::Info("[route-darwin] networksetup DHCP 成功");
        pause(std::chrono::seconds(2));
    } else {
        log::Warn("[route-darwin] networksetup DHCP 失败: {}, output: {}", errorOf(r), outputOf(r));
    }
}

// Called after the DNS settings have changed; flushed earlier, the caches could fill again with
// answers from the old server. HUP makes mDNSResponder drop its cache without ending it. The
// results are ignored, since a process that is not running has no cache to clear.
void DarwinHostNetwork::clearDNSCache() {
    run("dscacheutil", {"-flushcache"});
    run("killall", {"-HUP", "mDNSResponder"});
    run("killall", {"-HUP", "mDNSResponderHelper"});
}

}  // namespace tavro::net
