// The host network on Linux while the VPN is up. Traffic without the engine's socket mark is
// sent to the device by one policy rule per family ("not fwmark 30 lookup 7777", priority 1000)
// and a default route in table 7777, which nothing else uses; the engine's own sockets carry the
// mark and keep the main table with all its specific routes. The physical interface's
// reverse-path filter is made loose, and the system resolver is pointed at 198.18.0.2: through
// systemd-resolved when it answers through its stub, else by rewriting /etc/resolv.conf.
// Everything it changes is backed up first (HostBackupKeeper) and put back by
// removeSystemDefaultRoute, by the next set, or at the next start after a crash.
//
// Every command is a fixed program with an argument list; each interface name is checked first.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/host_backup_keeper.hpp"
#include "net/host_network.hpp"
#include "platform/command_runner.hpp"

namespace tavro::net {

inline constexpr int kCaptureTable = 7777;
inline constexpr int kCaptureRulePriority = 1000;
// The device's address range: its own address and the engine's fake peers.
inline constexpr int kDevicePrefixLength = 15;
inline constexpr std::string_view kVirtualDNS = "198.18.0.2";

struct LinuxHostNetworkSettings {
    std::string resolvConfPath = "/etc/resolv.conf";
    std::string runDir = "/run/tavro";       // the backup file's directory
    std::string procSysNet = "/proc/sys/net";  // per network namespace
};

class LinuxHostNetwork final : public HostNetwork {
  public:
    LinuxHostNetwork(platform::CommandRunner& runner, BackupStore& store,
                     LinuxHostNetworkSettings settings);

    Result<void> setSystemDefaultRoute(const Interface& iface, const std::string& gateway,
                                       const std::string& device) override;
    void removeSystemDefaultRoute(const Interface* iface, const std::string& gateway,
                                  const std::string& device) override;

    // Process start, while the VPN is not running: a backup still present means an earlier run
    // ended without undoing its changes (a crash, a kill), and the machine may have no working
    // DNS. Puts everything back at once. True when there was something to restore.
    bool RecoverAfterCrash();

    // The user's repair: whatever the service may have left (policy rules, capture routes, the
    // resolver) is undone and the resolver caches are flushed. The main routing table is never
    // touched, so the machine keeps its own routes. Fails when the resolver could not be put back.
    Result<> Repair(const std::string& device);

  private:
    Result<platform::CommandResult> run(const std::string& program,
                                        const std::vector<std::string>& args);
    // Runs and logs a failure as a warning; true on exit status 0.
    bool runLogged(const std::string& program, const std::vector<std::string>& args);

    Result<void> ensureDeviceAddress(const std::string& device, const std::string& gateway);
    void addCaptureRoutes(const std::string& device);
    void removeCaptureRoutes();
    void deleteCaptureRules(const std::string& family);

    std::string rpFilterPath(const std::string& iface) const;
    void recordRpFilter(const std::string& iface, RouteBackup& backup);
    void loosenRpFilter(const RouteBackup& backup);
    void restoreRpFilter(const RouteBackup& backup);

    DNSBackup backupResolver(const Interface& iface, const std::string& device);
    void setDNS(const std::string& device, HostBackup& backup);
    // False when the resolver could not be put back and its backup must stay.
    bool restoreDNS(const std::optional<DNSBackup>& backup, const std::string& device);

    // False when the resolver could not be put back.
    bool removeLocked(const std::string& device);

    platform::CommandRunner& runner_;
    HostBackupKeeper keeper_;
    const LinuxHostNetworkSettings settings_;
    // Set and remove run one at a time: the route manager calls them from a stop and from the
    // network-change task.
    std::mutex mu_;
};

}  // namespace tavro::net
