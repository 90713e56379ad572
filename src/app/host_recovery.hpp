// The host-network side as the service builds it: its backups kept in the store, its paths from
// the settings, and the start-up step that repairs what a crashed run left behind.
#pragma once

#include "net/host_backup.hpp"
#include "net/host_network_linux.hpp"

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

// Process start, before the control server answers and before anything needs DNS: when the VPN
// is not running and an earlier run left its routes or DNS on the device (a crash, a kill -9),
// puts the host's own settings back and logs it. Without a backup no command runs.
void RecoverHostNetwork();

}  // namespace tavro::app
