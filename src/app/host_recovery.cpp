/*
 * Connects the host-network code to the service's store, settings and command runner, and repairs
 * at start-up what an earlier run left on the device. RecoverHostNetwork first makes sure that no
 * VPN is running, then removes a leftover kill switch, then lets the platform's host-network
 * object restore routes and DNS from the stored backups. On platforms other than Linux and macOS
 * it does nothing.
 */
#include "app/host_recovery.hpp"

#include "config/store.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/interface.hpp"
#include "net/kill_switch_darwin.hpp"
#include "net/kill_switch_linux.hpp"
#include "platform/command_runner.hpp"
#include "vpn/vpn_control.hpp"

namespace tavro::app {

Result<std::string> StoreBackupStore::Get(std::string_view key) { return config::DataGetRaw(key); }

Result<> StoreBackupStore::Set(std::string_view key, std::string_view value) {
    return config::DataSetRaw(key, value);
}

Result<> StoreBackupStore::Delete(std::string_view key) { return config::DataDelete(key); }

// Sets the two paths; any other field keeps its default.
net::LinuxHostNetworkSettings HostNetworkSettings() {
    net::LinuxHostNetworkSettings s;
    s.resolvConfPath = settings::Get(settings::kResolvConf);
    s.runDir = settings::Get(settings::kRunDir);
    return s;
}

net::DarwinHostNetworkSettings DarwinHostNetworkSettings() {
    net::DarwinHostNetworkSettings s;
    s.resolvConfPath = settings::Get(settings::kResolvConf);
    s.runDir = settings::Get(settings::kRunDir);
    // A callable, so the primary interface is looked up when it is called and not when the
    // settings are built.
    s.primary = [] { return net::GetPrimaryInterface(); };
    return s;
}

std::unique_ptr<net::KillSwitch> MakeKillSwitch() {
#if defined(__linux__)
    return std::make_unique<net::LinuxKillSwitch>(platform::DefaultCommandRunner());
#elif defined(__APPLE__)
    return std::make_unique<net::DarwinKillSwitch>(platform::DefaultCommandRunner());
#else
    return nullptr;
#endif
}

void RecoverHostNetwork() {
#if defined(__linux__) || defined(__APPLE__)
    // With a running VPN the kill switch and routes are in use, and the steps below would take
    // them away.
    if (vpn::GetVpnControl()->Running()) return;
    // The block first: the repair below may need the network, and the user needs it anyway.
    if (auto killSwitch = MakeKillSwitch(); killSwitch && killSwitch->InPlace()) {
        killSwitch->Release();
        log::Info("[desktop-ws] The kill switch left by an earlier run was removed");
    }
    // Declared before host so that it is destroyed after it.
    StoreBackupStore store;
#if defined(__linux__)
    net::LinuxHostNetwork host(platform::DefaultCommandRunner(), store, HostNetworkSettings());
#else
    net::DarwinHostNetwork host(platform::DefaultCommandRunner(), store, DarwinHostNetworkSettings());
#endif
    if (host.RecoverAfterCrash()) {
        log::Info("[desktop-ws] Host routes and DNS left by an earlier run were restored");
    }
#endif
}

}  // namespace tavro::app
