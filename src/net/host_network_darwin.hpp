// The host network on macOS while the VPN is up: eight split routes cover IPv4 through the
// device and leave the default route in place; global IPv6 is rejected (the device carries IPv4
// only, and an IPv6 connection must not bypass it); a VPN state entry is published in the
// dynamic store; the primary network service's DNS is pointed at 198.18.0.2 with networksetup
// and scutil, and /etc/resolv.conf is rewritten. Everything it changes is backed up first
// (HostBackupKeeper) and put back by removeSystemDefaultRoute, or at the next start after a
// crash.
//
// Every command is a program with an argument list, never a shell. scutil reads its script on
// standard input; every value that goes into a script is checked first, and a value that could
// end a line or split a word is refused, whatever the store or a tool printed.
//
// Plain C++ on every platform: the commands and the parsing of the tools' output are tested
// through the fake runner.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/host_backup_keeper.hpp"
#include "net/host_network.hpp"
#include "platform/command_runner.hpp"

namespace tavro::net {

// The eight routes that together cover 1.0.0.0 to 255.255.255.255.
inline constexpr std::string_view kSplitRoutes[] = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",
                                                    "8.0.0.0/5",  "16.0.0.0/4", "32.0.0.0/3",
                                                    "64.0.0.0/2", "128.0.0.0/1"};
// Global unicast IPv6, rejected while the VPN is up; on-link prefixes are more specific and
// keep working.
inline constexpr std::string_view kBlockedIPv6 = "2000::/3";

struct DarwinHostNetworkSettings {
    std::string resolvConfPath = "/etc/resolv.conf";
    std::string runDir = "/var/run/tavro";  // the backup file's directory
    // The interface that carries the machine's traffic now.
    std::function<std::optional<Interface>()> primary;
    // The pauses the tools need (the routing table settling, a DHCP answer); tests skip them.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The primary network service as the dynamic store names it.
struct PrimaryNetwork {
    std::string serviceUUID;
    std::string interfaceName;
    std::string serviceName;  // empty when not found
};

// Parsers of the tools' output, exposed for their tests.
// `scutil` "show State:/Network/Global/IPv4": the primary service and interface.
Result<PrimaryNetwork> ParsePrimaryNetwork(std::string_view scutilOutput);
// `networksetup -listnetworkserviceorder`: the service whose device is `iface`.
Result<std::string> ParseServiceName(std::string_view serviceOrder, std::string_view iface);
// `scutil` "show ...": the body lines of the printed dictionary, or empty.
std::string ParseDictionaryBody(std::string_view scutilOutput);
// The "d.add" lines that rebuild a dictionary body printed by scutil; lines that cannot be
// rendered safely are left out.
std::vector<std::string> RenderDictionary(std::string_view body);
// A value that may stand as one word of an scutil script line.
bool IsScutilWord(std::string_view s);

class DarwinHostNetwork final : public HostNetwork {
  public:
    DarwinHostNetwork(platform::CommandRunner& runner, BackupStore& store,
                      DarwinHostNetworkSettings settings);

    Result<void> setSystemDefaultRoute(const Interface& iface, const std::string& gateway,
                                       const std::string& device) override;
    void removeSystemDefaultRoute(const Interface* iface, const std::string& gateway,
                                  const std::string& device) override;

    // Process start, while the VPN is not running: puts back what an earlier run left (a crash,
    // a kill). True when there was something to restore.
    bool RecoverAfterCrash();

  private:
    Result<platform::CommandResult> run(const std::string& program,
                                        const std::vector<std::string>& args);
    Result<platform::CommandResult> runScript(const std::vector<std::string>& lines);
    void pause(std::chrono::milliseconds d);

    void addSplitRoutes(const std::string& gateway);
    void removeSplitRoutes(const std::string& gateway);
    void blockIPv6(const std::string& device);
    void unblockIPv6();
    void setVPNState(const std::string& device, const std::string& gateway);
    void removeVPNState(const std::string& device);
    Result<void> verifyRouteEffective(const std::string& gateway);
    void restoreGateway(const RouteBackup& backup);

    Result<PrimaryNetwork> primaryNetwork();
    std::string backupDNSConfig(const std::string& serviceUUID);
    std::string dnsServersOf(const std::string& service);
    Result<void> setDNS(const std::string& dns);
    void restoreDNS();
    Result<void> restoreDNSWithNetworksetup(const DNSBackup& backup);
    Result<void> restoreDNSWithScutil(const DNSBackup& backup);
    void restoreResolvConf(const std::optional<DNSBackup>& backup);
    void refreshDHCPDNS(const std::string& service, const std::string& iface);
    void clearDNSCache();

    void removeLocked(const std::string& gateway, const std::string& device);

    platform::CommandRunner& runner_;
    HostBackupKeeper keeper_;
    const DarwinHostNetworkSettings settings_;
    // Set and remove (DNS included) run one at a time: the route manager calls them from a stop
    // and from the network-change task.
    std::mutex mu_;
};

}  // namespace tavro::net
