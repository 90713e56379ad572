// The Linux host-network side alone, for the namespace scenarios: runs in the namespace it is
// started in, with the store in _Q9_STORAGE_DIR and the paths of TAVRO_RESOLV_CONF and
// TAVRO_RUN_DIR, and does one thing:
//   set IFACE [GATEWAY]   move routes and DNS onto utun777 (IFACE: the physical interface)
//   hold IFACE            the same, then print "ready" and wait to be killed
//   remove                undo it
//   recover               the service's start-up repair
//   killswitch on|off     engage or release the kill switch for utun777
// Exit status 0, or 1 when set failed (its error on standard error).
#include <unistd.h>

#include <iostream>
#include <string>

#include "app/host_recovery.hpp"
#include "net/kill_switch_linux.hpp"
#include "platform/command_runner.hpp"

using namespace tavro;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: hostnet_harness set IFACE [GATEWAY] | hold IFACE | remove | recover | "
                     "killswitch on|off\n";
        return 2;
    }
    const std::string cmd = argv[1];
    app::StoreBackupStore store;
    net::LinuxHostNetwork host(platform::DefaultCommandRunner(), store, app::HostNetworkSettings());
    const std::string device = "utun777", gateway = "198.18.0.1";

    if ((cmd == "set" || cmd == "hold") && argc >= 3) {
        net::Interface iface;
        iface.Name = argv[2];
        if (argc >= 4) iface.Gateway = argv[3];
        if (auto r = host.setSystemDefaultRoute(iface, gateway, device); !r) {
            std::cerr << r.error().message << "\n";
            return 1;
        }
        if (cmd == "hold") {
            std::cout << "ready" << std::endl;
            for (;;) ::pause();
        }
        return 0;
    }
    if (cmd == "remove") {
        host.removeSystemDefaultRoute(nullptr, gateway, device);
        return 0;
    }
    if (cmd == "killswitch" && argc >= 3) {
        net::LinuxKillSwitch killSwitch(platform::DefaultCommandRunner());
        if (std::string(argv[2]) == "on") {
            if (auto r = killSwitch.Engage(); !r) {
                std::cerr << r.error().message << "\n";
                return 1;
            }
            return 0;
        }
        killSwitch.Release();
        return 0;
    }
    if (cmd == "recover") {
        std::cout << (host.RecoverAfterCrash() ? "restored" : "nothing") << std::endl;
        return 0;
    }
    std::cerr << "unknown command " << cmd << "\n";
    return 2;
}
