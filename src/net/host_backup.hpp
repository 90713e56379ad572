// What the host-network side saves before it moves routes and DNS onto the VPN device, so that a
// stop, or the next start after a crash, puts back exactly what was there. Two records, each
// kept in the store under its own key, and both together in one file as a second copy:
//   "default_gateway_backup_darwin"  RouteBackup: the routing side
//   "dns_backup_darwin"              DNSBackup: the resolver side
// The key names are shared by every platform (a logout keeps them); the members a platform does
// not use stay empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::net {

inline constexpr std::string_view kRouteBackupKey = "default_gateway_backup_darwin";
inline constexpr std::string_view kDNSBackupKey = "dns_backup_darwin";

struct RouteBackup {
    std::string DefaultGateway;  // "default_gateway": the primary interface's gateway before
    bool HasBackup = true;       // "has_backup": always true when stored
    // Linux: the device the capture routes point at, and the physical interface whose
    // reverse-path filter was loosened with its former value (empty when left alone).
    std::string Device;        // "device"
    std::string Interface;     // "interface"
    std::string RpFilter;      // "rp_filter"

    ojson ToJson() const;
    static Result<RouteBackup> FromJson(const json& j);
    bool operator==(const RouteBackup&) const = default;
};

// How the resolver was moved onto the device.
inline constexpr std::string_view kResolverFile = "file";          // /etc/resolv.conf rewritten
inline constexpr std::string_view kResolverResolved = "resolved";  // systemd-resolved link DNS

// What /etc/resolv.conf was before it was rewritten.
inline constexpr std::string_view kResolvConfRegular = "file";
inline constexpr std::string_view kResolvConfSymlink = "symlink";
inline constexpr std::string_view kResolvConfAbsent = "absent";

struct DNSBackup {
    std::string OriginalResolvConf;   // "original_resolv_conf": former text, empty when unreadable
    std::string OriginalDNSConfig;    // "original_dns_config" (Darwin)
    std::string ServiceUUID;          // "service_uuid" (Darwin)
    std::string ConfiguredDNS;        // "configured_dns": the address that was set
    std::string NetworkServiceName;   // "network_service_name" (Darwin)
    std::string InterfaceName;        // "interface_name": the physical interface
    std::string OriginalDNSServers;   // "original_dns_servers" (Darwin)
    // Linux:
    std::string Resolver;          // "resolver": kResolverFile or kResolverResolved
    std::string Device;            // "device": the link systemd-resolved was told about
    std::string ResolvConfKind;    // "resolv_conf_kind": kResolvConf*
    std::string ResolvConfTarget;  // "resolv_conf_target": the link text of a symlink

    ojson ToJson() const;
    static Result<DNSBackup> FromJson(const json& j);
    bool operator==(const DNSBackup&) const = default;
};

// Both records as the backup file holds them: {"route": {...}, "dns": {...}}, either absent.
struct HostBackup {
    std::optional<RouteBackup> route;
    std::optional<DNSBackup> dns;

    bool empty() const { return !route && !dns; }
    std::string Encode() const;
    static Result<HostBackup> Decode(std::string_view text);
};

// Where the records are kept across restarts: the service's key-value store. Tests hand in a map.
class BackupStore {
  public:
    virtual ~BackupStore() = default;
    // The stored text; an error when absent or unreadable (either way: no backup here).
    virtual Result<std::string> Get(std::string_view key) = 0;
    virtual Result<> Set(std::string_view key, std::string_view value) = 0;
    // Deleting an absent key is not an error.
    virtual Result<> Delete(std::string_view key) = 0;
};

}  // namespace tavro::net
