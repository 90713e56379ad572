/*
 * Steers the machine's unmarked traffic into the VPN device with ip policy rules, points the
 * resolver at the virtual DNS with resolvectl or by rewriting the resolver file, and undoes both
 * from a stored backup. The public methods take mu_ and leave the work to private helpers that
 * expect the lock to be held. A set first undoes leftovers, gives the device its address and saves
 * the backup, and only then touches the capture routes, the reverse-path filter and DNS. Removal,
 * repair, crash recovery and the start of a set share one undo path, removeLocked, which saves
 * back the part of the backup still needed.
 */
#include "net/host_network_linux.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/ip/address_v4.hpp>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "net/direct_dialer.hpp"
#include "net/interface_name.hpp"
#include "net/resolv_conf.hpp"

namespace tavro::net {
namespace {

// Command arguments are strings, so the numbers are converted once here. ruleArgs builds both the
// add and the del command from them, which keeps the two matching.
const std::string kTable = std::to_string(kCaptureTable);
const std::string kPriority = std::to_string(kCaptureRulePriority);
const std::string kMark = std::to_string(kDirectDialMark);
// ip keeps separate rules and tables for IPv4 and IPv6, so the capture steps run once per family.
const std::vector<std::string> kFamilies = {"-4", "-6"};
// More copies of the rule than this cannot come from this service.
constexpr int kMaxRuleCopies = 16;

// With "-4" and "add" this gives: ip -4 rule add not fwmark MARK lookup 7777 pref 1000. The del
// form names the same selectors, so a rule with another mark, table or priority is not deleted.
std::vector<std::string> ruleArgs(const std::string& family, const std::string& verb) {
    return {family, "rule", verb, "not", "fwmark", kMark, "lookup", kTable, "pref", kPriority};
}

// The kernel's values are 0 for off, 1 for strict and 2 for loose. The check covers what is read
// from /proc and, again, what comes back from the stored backup.
bool isRpFilterValue(std::string_view v) { return v == "0" || v == "1" || v == "2"; }

}  // namespace

// keeper_ is declared before settings_, so it reads runDir while the parameter is still intact.
// Swapping the two members would hand it a moved-from string.
LinuxHostNetwork::LinuxHostNetwork(platform::CommandRunner& runner, BackupStore& store,
                                   LinuxHostNetworkSettings settings)
    : runner_(runner), keeper_(store, settings.runDir), settings_(std::move(settings)) {}

// A command that ran and failed comes back as a value with a non-zero exitStatus, not as an error,
// so callers test for both.
Result<platform::CommandResult> LinuxHostNetwork::run(const std::string& program,
                                                      const std::vector<std::string>& args) {
    log::Debug("[route-linux] exec: {}", platform::CommandLine(program, args));
    return runner_.Run(program, args);
}

bool LinuxHostNetwork::runLogged(const std::string& program, const std::vector<std::string>& args) {
    auto r = run(program, args);
    if (r && r->exitStatus == 0) return true;
    log::Warn("[route-linux] Command failed: {}, error: {}", platform::CommandLine(program, args),
              r ? fmt::format("exit status {}: {}", r->exitStatus, TrimSpace(r->output))
                : r.error().message);
    return false;
}

// Only the checks and the address step can fail this call. The capture routes, the filter and DNS
// log their failures and the set goes on.
Result<void> LinuxHostNetwork::setSystemDefaultRoute(const Interface& iface,
                                                     const std::string& gateway,
                                                     const std::string& device) {
    std::lock_guard lk(mu_);
    log::Info("[route-linux] Setting system default route via {} on {}", gateway, device);
    if (!IsValidInterfaceName(device)) {
        return failf("failed to configure interface: invalid device name \"{}\"", device);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(gateway, ec);
    if (ec) return failf("failed to configure interface: invalid address \"{}\"", gateway);

    // A backup still here belongs to an earlier set that was never undone. Undo it first, so the
    // new backup records the user's own settings and not ours.
    HostBackup backup = keeper_.Load();
    if (!backup.empty()) {
        log::Warn("[route-linux] Settings of an earlier run are still in place; restoring them first");
        removeLocked(device);
        // removeLocked has saved a changed backup: its route part is gone, and its dns part is
        // left only if the resolver could not be restored.
        backup = keeper_.Load();
    }

    if (auto r = ensureDeviceAddress(device, gateway); !r) {
        return failWrap("failed to configure interface", r.error());
    }

    // Backed up before anything changes: a crash in between must find the backup.
    backup.route.emplace();
    backup.route->DefaultGateway = iface.Gateway;
    // After a crash no caller names the device, so RecoverAfterCrash takes it from this field.
    backup.route->Device = device;
    recordRpFilter(iface.Name, *backup.route);
    // A resolver backup that could not be put back is kept: it still holds the user's resolver.
    if (!backup.dns) backup.dns = backupResolver(iface, device);
    keeper_.Save(backup);

    addCaptureRoutes(device);
    loosenRpFilter(*backup.route);
    setDNS(device, backup);

    log::Info("[route-linux] System default route set successfully");
    return {};
}

// iface may be null; it and gateway serve only the log line. A resolver that could not be restored
// is not reported to the caller, but its backup stays for the next attempt.
void LinuxHostNetwork::removeSystemDefaultRoute(const Interface* iface, const std::string& gateway,
                                                const std::string& device) {
    std::lock_guard lk(mu_);
    log::Info("[route-linux] Removing system default route via {} on {} ({})", gateway, device,
              iface ? iface->Name : "no interface");
    removeLocked(device);
    log::Info("[route-linux] System default route removed");
}

// The caller must hold mu_. An empty backup is fine: rules and table are removed by their fixed
// numbers, which Repair relies on. The route part of the backup is dropped whatever happened, the
// dns part only when restoreDNS returns true. After a failed resolver restore the saved backup
// thus holds dns alone, and the next set or start tries again from it.
bool LinuxHostNetwork::removeLocked(const std::string& device) {
    HostBackup backup = keeper_.Load();
    // The rule first: from then on nothing new enters the device, whatever is left below.
    for (const auto& family : kFamilies) deleteCaptureRules(family);
    removeCaptureRoutes();
    // Done after the rules are gone: while they stand, a strict filter would drop the answers to
    // marked sockets.
    if (backup.route) restoreRpFilter(*backup.route);

    // resolvectl settings belong to the link they were made on, so the device named in the backup
    // goes before the caller's, which may be another one.
    const std::string dnsDevice =
        backup.dns && IsValidInterfaceName(backup.dns->Device) ? backup.dns->Device : device;
    const bool dnsRestored = restoreDNS(backup.dns, dnsDevice);
    if (!dnsRestored) {
        log::Warn("[route-linux] Resolver not restored; its backup is kept for the next attempt");
    }
    backup.route.reset();
    if (dnsRestored) backup.dns.reset();
    keeper_.Save(backup);
    return dnsRestored;
}

// Works without a backup as well, since removeLocked deletes rules and routes either way. The
// cache flush runs after the restore, so it judges the resolver file as it stands then, and its
// failure does not fail the repair.
Result<> LinuxHostNetwork::Repair(const std::string& device) {
    std::lock_guard lk(mu_);
    log::Info("[route-linux] Repairing the host network: capture rules and routes off, resolver "
              "restored from its backup");
    const bool dnsRestored = removeLocked(device);
    // A caching resolver would keep serving answers of the virtual resolver; a plain resolver
    // file has no cache to flush.
    if (UsesResolvedStub(ReadResolvConf(settings_.resolvConfPath).content) &&
        runLogged("resolvectl", {"flush-caches"})) {
        log::Info("[route-linux] Resolver caches flushed");
    }
    if (!dnsRestored) return fail("the system resolver could not be restored");
    return {};
}

bool LinuxHostNetwork::RecoverAfterCrash() {
    std::lock_guard lk(mu_);
    HostBackup backup = keeper_.Load();
    if (backup.empty()) return false;
    // A backup that is not empty must hold a route or a dns part; dns is dereferenced here on the
    // strength of that.
    std::string device = backup.route ? backup.route->Device : backup.dns->Device;
    log::Warn("[route-linux] Routes or DNS of an earlier run are still set (device {}); restoring "
              "them now",
              device);
    // The name was read from storage, so an invalid one is not passed on to a command. Removing
    // the rules and flushing the table need no device name.
    removeLocked(IsValidInterfaceName(device) ? device : std::string());
    log::Info("[route-linux] Host network restored after an unclean stop");
    return true;
}

// Can be repeated: an address already on the device is left alone, and the link is brought up in
// either case.
Result<void> LinuxHostNetwork::ensureDeviceAddress(const std::string& device,
                                                   const std::string& gateway) {
    auto shown = run("ip", {"-4", "-o", "addr", "show", "dev", device});
    if (!shown) return std::unexpected(shown.error());
    if (shown->exitStatus != 0) {
        return failf("device {}: {}", device, TrimSpace(shown->output));
    }
    // The leading space and the trailing slash make this a whole-address match. Without them an
    // address ending in .2 would be found inside one ending in .20, and one starting with 98
    // inside one starting with 198.
    if (shown->output.find(" " + gateway + "/") == std::string::npos) {
        // A prefix of 15 leaves 17 host bits, so 131072 addresses count as directly reachable
        // through the device.
        const std::string cidr = gateway + "/" + std::to_string(kDevicePrefixLength);
        auto added = run("ip", {"-4", "addr", "add", cidr, "dev", device});
        if (!added) return std::unexpected(added.error());
        // "File exists" means that the address is already there, which is the state wanted.
        if (added->exitStatus != 0 && added->output.find("File exists") == std::string::npos) {
            return failf("add address {}: {}", cidr, TrimSpace(added->output));
        }
        log::Info("[route-linux] Address {} added to {}", cidr, device);
    }
    // The kernel refuses a route through a device that is down, so this must come before
    // addCaptureRoutes.
    runLogged("ip", {"link", "set", "dev", device, "up"});
    return {};
}

// Per family: the route into the device, then the rule that sends unmarked traffic to it, so the
// rule never points into a table the device is missing from. A family whose route cannot be set
// (IPv6 switched off) gets no rule and stays in the main table.
void LinuxHostNetwork::addCaptureRoutes(const std::string& device) {
    for (const auto& family : kFamilies) {
        // "replace" also succeeds when the table already holds a default route, where "add" would
        // fail.
        if (!runLogged("ip", {family, "route", "replace", "default", "dev", device, "table", kTable})) {
            continue;
        }
        // Copies left from before go first, so that repeated sets do not pile up identical rules.
        deleteCaptureRules(family);
        if (runLogged("ip", ruleArgs(family, "add"))) {
            log::Info("[route-linux] Unmarked {} traffic now goes to {} (table {})",
                      family == "-4" ? "IPv4" : "IPv6", device, kTable);
        }
    }
}

void LinuxHostNetwork::removeCaptureRoutes() {
    for (const auto& family : kFamilies) {
        // Table 7777 is this service's alone. A table that is already gone (the device took its
        // routes with it) is no failure.
        auto r = run("ip", {family, "route", "flush", "table", kTable});
        if (!r || (r->exitStatus != 0 && r->output.find("does not exist") == std::string::npos)) {
            log::Warn("[route-linux] Failed to flush {} table {}: {}", family, kTable,
                      r ? TrimSpace(r->output) : std::string_view(r.error().message));
        }
    }
}

// One "rule del" removes one matching rule, so the command is repeated until it fails. With two
// copies present, two calls succeed and the third ends the loop. The bound keeps a command that
// keeps succeeding from holding mu_ forever.
void LinuxHostNetwork::deleteCaptureRules(const std::string& family) {
    for (int i = 0; i < kMaxRuleCopies; ++i) {
        auto r = run("ip", ruleArgs(family, "del"));
        if (!r || r->exitStatus != 0) return;  // none left
    }
    log::Warn("[route-linux] More than {} copies of the {} capture rule; some are left", kMaxRuleCopies,
              family);
}

// For eth0 and the default settings this is /proc/sys/net/ipv4/conf/eth0/rp_filter. The name must
// have passed IsValidInterfaceName, since a slash in it would lead to another file.
std::string LinuxHostNetwork::rpFilterPath(const std::string& iface) const {
    return settings_.procSysNet + "/ipv4/conf/" + iface + "/rp_filter";
}

// Answers to the engine's marked sockets arrive on the physical interface while an unmarked
// lookup of their source points into the device; a strict filter would drop them. The former
// value is recorded (and saved) before it is changed.
void LinuxHostNetwork::recordRpFilter(const std::string& iface, RouteBackup& backup) {
    if (!IsValidInterfaceName(iface)) {
        log::Warn("[route-linux] No valid physical interface (\"{}\"); reverse-path filter left as it is",
                  iface);
        return;
    }
    std::ifstream in(rpFilterPath(iface));
    std::string old;
    if (!(in >> old) || !isRpFilterValue(old)) {
        log::Warn("[route-linux] Cannot read the reverse-path filter of {}", iface);
        return;
    }
    // Already loose: with nothing recorded, loosenRpFilter and restoreRpFilter both return early
    // and the value is left untouched. A former "1" is recorded instead, changed to 2 and later
    // written back as 1.
    if (old == "2") return;
    backup.Interface = iface;
    backup.RpFilter = old;
}

void LinuxHostNetwork::loosenRpFilter(const RouteBackup& backup) {
    if (backup.Interface.empty()) return;
    // The kernel applies the larger of this value and the one under conf/all, so 2 here is enough
    // whatever conf/all says.
    std::ofstream out(rpFilterPath(backup.Interface));
    // The stream buffers its output, so a write the kernel rejects shows up only after the flush.
    if (!(out << "2\n" << std::flush)) {
        log::Warn("[route-linux] Failed to loosen the reverse-path filter of {}", backup.Interface);
        return;
    }
    log::Info("[route-linux] Reverse-path filter of {}: {} -> 2", backup.Interface, backup.RpFilter);
}

void LinuxHostNetwork::restoreRpFilter(const RouteBackup& backup) {
    if (backup.Interface.empty() && backup.RpFilter.empty()) return;
    // These values come from the stored backup and end up in a path and in a kernel setting, so
    // they are checked again.
    if (!IsValidInterfaceName(backup.Interface) || !isRpFilterValue(backup.RpFilter)) {
        log::Warn("[route-linux] Ignoring invalid reverse-path filter backup ({} = \"{}\")",
                  backup.Interface, backup.RpFilter);
        return;
    }
    std::ofstream out(rpFilterPath(backup.Interface));
    if (!(out << backup.RpFilter << "\n" << std::flush)) {
        log::Warn("[route-linux] Could not restore the reverse-path filter of {} to {} (interface gone?)",
                  backup.Interface, backup.RpFilter);
        return;
    }
    log::Info("[route-linux] Reverse-path filter of {} restored to {}", backup.Interface,
              backup.RpFilter);
}

// Only reads the present state. The Resolver field chosen here decides how setDNS sets the DNS and
// how restoreDNS undoes it.
DNSBackup LinuxHostNetwork::backupResolver(const Interface& iface, const std::string& device) {
    ResolvConfState state = ReadResolvConf(settings_.resolvConfPath);
    DNSBackup b;
    b.OriginalResolvConf = state.content;
    b.ConfiguredDNS = std::string(kVirtualDNS);
    b.InterfaceName = iface.Name;
    b.Device = device;
    b.ResolvConfKind = state.kind;
    b.ResolvConfTarget = state.target;
    b.Resolver = std::string(UsesResolvedStub(state.content) ? kResolverResolved : kResolverFile);
    return b;
}

// backup.dns must be set. The backup is taken by reference because falling back to the file
// changes its Resolver field and saves it again.
void LinuxHostNetwork::setDNS(const std::string& device, HostBackup& backup) {
    DNSBackup& dns = *backup.dns;
    const std::string server(kVirtualDNS);
    log::Info("[route-linux] Setting DNS {} ({})", server, dns.Resolver);
    if (dns.Resolver == kResolverResolved) {
        // "~." makes the device the only link asked for names no other link claims more
        // specifically; default-route makes it eligible for them at all.
        if (runLogged("resolvectl", {"dns", device, server}) &&
            runLogged("resolvectl", {"domain", device, "~."}) &&
            runLogged("resolvectl", {"default-route", device, "yes"})) {
            run("resolvectl", {"flush-caches"});
            log::Info("[route-linux] DNS set through systemd-resolved on {}", device);
            return;
        }
        log::Warn("[route-linux] systemd-resolved refused the device's DNS; rewriting {} instead",
                  settings_.resolvConfPath);
        // Some of the three settings may have been accepted before one was refused, so the link is
        // cleared before the file takes over.
        run("resolvectl", {"revert", device});
        // restoreDNS puts the file back only for a backup that is not marked as resolved. The
        // change is saved before the file is written, so a crash in between still finds the right
        // kind.
        dns.Resolver = std::string(kResolverFile);
        keeper_.Save(backup);
    }
    if (auto r = WriteResolvConf(settings_.resolvConfPath, OurResolvConf(server)); !r) {
        log::Warn("[route-linux] Failed to write {}: {}", settings_.resolvConfPath, r.error());
        return;
    }
    log::Info("[route-linux] {} now points at {}", settings_.resolvConfPath, server);
}

bool LinuxHostNetwork::restoreDNS(const std::optional<DNSBackup>& backup, const std::string& device) {
    if (backup && backup->Resolver == kResolverResolved && IsValidInterfaceName(device)) {
        // A link that is already gone took its DNS settings with it.
        auto r = run("resolvectl", {"revert", device});
        if (r && r->exitStatus == 0) {
            run("resolvectl", {"flush-caches"});
            log::Info("[route-linux] DNS of {} reverted in systemd-resolved", device);
        } else {
            log::Debug("[route-linux] resolvectl revert {}: {}", device,
                       r ? TrimSpace(r->output) : std::string_view(r.error().message));
        }
    }

    // A resolved backup does not count as a file backup. The file is examined even so, because it
    // may still hold this service's own content.
    const bool fileBackup = backup && backup->Resolver != kResolverResolved;
    const std::string& path = settings_.resolvConfPath;
    switch (DecideResolvConfRestore(ReadResolvConf(path), fileBackup)) {
        case ResolvConfRestore::LeaveAlone:
            if (fileBackup) {
                log::Warn("[route-linux] {} was rewritten by another program meanwhile; left as it is",
                          path);
            }
            // True lets removeLocked drop the backup, so a later restore cannot overwrite what the
            // other program wrote.
            return true;
        case ResolvConfRestore::Empty:
            log::Info("[route-linux] {} written by this service and no backup: emptied", path);
            if (auto r = WriteResolvConf(path, ""); !r) {
                log::Warn("[route-linux] Failed to empty {}: {}", path, r.error());
            }
            return true;
        case ResolvConfRestore::Backup:
            break;
    }
    // backup is dereferenced here, so the Backup decision may be given only when fileBackup was
    // true.
    if (auto r = RestoreResolvConf(path, *backup); !r) {
        log::Warn("[route-linux] Failed to restore {}: {}", path, r.error());
        return false;
    }
    log::Info("[route-linux] {} restored ({})", path, backup->ResolvConfKind);
    return true;
}

}  // namespace tavro::net
