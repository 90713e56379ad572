// The host-network side as the service builds it: its backups kept in the store, its paths from
// the settings, the kill switch of the platform, and the start-up step that repairs what a
// crashed run left behind.
#pragma once

#include <memory>

#include "net/host_backup.hpp"
#include "net/host_network_darwin.hpp"
#include "net/host_network_linux.hpp"
#include "net/kill_switch.hpp"

namespace tavro::app {

// The service's key-value store as the keeper of the host-network backups.
class StoreBackupStore final : public net::BackupStore {
  public:
    Result<std::string> Get(std::string_view key) override;
    Result<> Set(std::string_view key, std::string_view value) override;
    Result<> Delete(std::string_view key) override;
};

// TAVRO_RESOLV_CONF and TAVRO_RUN_DIR.
net::LinuxHostNetworkSettings HostNetworkSettings();
net::DarwinHostNetworkSettings DarwinHostNetworkSettings();

// The kill switch of this platform (nftables on Linux, pf on macOS) with the real command
// runner; null where there is none.
std::unique_ptr<net::KillSwitch> MakeKillSwitch();

// Process start, before the control server answers and before anything needs DNS: when the VPN
// is not running, takes away a kill switch an earlier run left in place, and when that run left
// its routes or DNS on the device (a crash, a kill -9), puts the host's own settings back. Both
// are logged. Without a backup no routing or DNS command runs.
void RecoverHostNetwork();

}  // namespace tavro::app
