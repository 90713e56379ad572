#include "app/host_recovery.hpp"

#include "config/store.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "platform/command_runner.hpp"
#include "vpn/vpn_control.hpp"

namespace tavro::app {

Result<std::string> StoreBackupStore::Get(std::string_view key) { return config::DataGetRaw(key); }

Result<> StoreBackupStore::Set(std::string_view key, std::string_view value) {
    return config::DataSetRaw(key, value);
}

Result<> StoreBackupStore::Delete(std::string_view key) { return config::DataDelete(key); }

net::LinuxHostNetworkSettings HostNetworkSettings() {
    net::LinuxHostNetworkSettings s;
    s.resolvConfPath = settings::Get(settings::kResolvConf);
    s.runDir = settings::Get(settings::kRunDir);
    return s;
}

void RecoverHostNetwork() {
#ifdef __linux__
    if (vpn::GetVpnControl()->Running()) return;
    StoreBackupStore store;
    net::LinuxHostNetwork host(platform::DefaultCommandRunner(), store, HostNetworkSettings());
    if (host.RecoverAfterCrash()) {
        log::Info("[desktop-ws] Host routes and DNS left by an earlier run were restored");
    }
#endif
}

}  // namespace tavro::app
