/*
 * The callbacks built here bring the VPN session in line with what the host reports, and one
 * function registers them all. Each callback fetches the VPN control when it fires and leaves a
 * VPN that is not running alone, so a host event does not start a session that was off. Callbacks
 * return nothing, so a failure ends in the log.
 */
#include "control/monitors.hpp"

#include <thread>

#include "core/log.hpp"
#include "monitor/process_monitor.hpp"
#include "monitor/wake_monitor.hpp"
#include "net/direct_dialer.hpp"
#include "net/watcher.hpp"
#include "vpn/vpn_control.hpp"

namespace tavro::control {

std::function<void()> MakeNetworkChangeCallback() {
    return [] {
        auto vpn = vpn::GetVpnControl();
        if (!vpn->Running()) return;
        log::Info("[desktop-ws] Physical network interface changed, triggering reconnect");
        // The reset comes before the reconnect here, while the wake callback resets only after a
        // successful start.
        vpn->ResetProxyHealth();
        if (auto r = vpn->Reconnect(); !r) {
            log::Error("[desktop-ws] Failed to reconnect after network change: {}", r.error());
        }
    };
}

std::function<void()> MakeWakeCallback(std::function<void(std::chrono::milliseconds)> wait) {
    return [wait = std::move(wait)] {
        auto vpn = vpn::GetVpnControl();
        // Read once, so that the log line and the decision below agree.
        bool running = vpn->Running();
        log::Info("[desktop-ws] Power wake callback triggered, running={}", running);
        if (!running) {
            log::Debug("[desktop-ws] VPN not running, skip restart after wake");
            return;
        }
        log::Info("[desktop-ws] System woke up, restarting VPN to ensure clean state");
        if (auto r = vpn->Stop(); !r) {
            log::Error("[desktop-ws] Failed to stop VPN after wake: {}", r.error());
            // A failed stop ends the restart, since the old session may still be up and a second
            // start must not be laid over it.
            return;
        }
        // Three seconds convert to 3000 ms for the callback's parameter. The thread that delivers
        // the wake event is held for as long as the wait lasts.
        wait(std::chrono::seconds(3));
        if (auto r = vpn->Start(); !r) {
            log::Error("[desktop-ws] Failed to start VPN after wake: {}", r.error());
            return;
        }
        vpn->ResetProxyHealth();
        log::Info("[desktop-ws] VPN restarted successfully after wake");
    };
}

std::function<void()> MakeProcessLostCallback(std::string processName) {
    return [name = std::move(processName)] {
        // Logged before the running check, so the loss of the process is recorded even when there
        // is no VPN to stop.
        log::Warn("[desktop-ws] Desktop process '{}' lost, stopping VPN...", name);
        auto vpn = vpn::GetVpnControl();
        if (!vpn->Running()) return;
        if (auto r = vpn->Stop(); r) {
            log::Info("[desktop-ws] VPN stopped successfully after desktop process lost");
        } else {
            log::Error("[desktop-ws] Failed to stop VPN after desktop process lost: {}", r.error());
        }
    };
}

void RegisterMonitorCallbacks() {
    // Comes before the registrations because a network callback may fire as soon as it is
    // registered, and its reconnect should find the dialer set up.
    net::InitDirectDial();
    log::Debug("[desktop-ws] Registering physical network interface change listener...");
    net::WatchPhysicalInterfaceChange(100, MakeNetworkChangeCallback());
    log::Debug("[desktop-ws] Registering power wake listener...");
    monitor::OnWakeup(
        MakeWakeCallback([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }));
    log::Debug("[desktop-ws] Registering desktop process monitor...");
    monitor::OnProcessLost(kDesktopProcessName, MakeProcessLostCallback(kDesktopProcessName));
}

void StopMonitors() {
    monitor::StopProcessMonitor();
    monitor::StopWakeMonitor();
    net::StopWatcher();
}

}  // namespace tavro::control
