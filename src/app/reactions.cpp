/*
 * Builds the callbacks that act on the VPN when the host changes. Each closure owns its source,
 * calls it once per run and does nothing to a VPN that is not running. Failures are logged and end
 * that run; there is no retry.
 */
#include "app/reactions.hpp"

#include "core/log.hpp"

namespace tavro::app {

std::function<void()> MakeNetworkChangeCallback(VpnSource source) {
    return [source = std::move(source)] {
        // The pointer is used unchecked, here and in the other callbacks, so a source must return
        // a non-null one.
        auto vpn = source();
        if (!vpn->Running()) return;
        log::Info("[desktop-ws] Physical network interface changed, triggering reconnect");
        vpn->ResetProxyHealth();
        if (auto r = vpn->Reconnect(); !r) {
            log::Error("[desktop-ws] Failed to reconnect after network change: {}", r.error());
        }
    };
}

std::function<void()> MakeWakeCallback(VpnSource source,
                                       std::function<void(std::chrono::milliseconds)> wait) {
    return [source = std::move(source), wait = std::move(wait)] {
        auto vpn = source();
        // Read before Stop, since afterwards it could no longer tell whether the user had the VPN
        // on; a wake must not start one that was off.
        bool running = vpn->Running();
        log::Info("[desktop-ws] Power wake callback triggered, running={}", running);
        if (!running) {
            log::Debug("[desktop-ws] VPN not running, skip restart after wake");
            return;
        }
        log::Info("[desktop-ws] System woke up, restarting VPN to ensure clean state");
        if (auto r = vpn->Stop(); !r) {
            log::Error("[desktop-ws] Failed to stop VPN after wake: {}", r.error());
            return;
        }
        // The local pointer keeps the same manager alive across the pause, so Start acts on the
        // object that was stopped even if the source has since changed its answer.
        wait(std::chrono::seconds(3));
        if (auto r = vpn->Start(); !r) {
            log::Error("[desktop-ws] Failed to start VPN after wake: {}", r.error());
            return;
        }
        vpn->ResetProxyHealth();
        log::Info("[desktop-ws] VPN restarted successfully after wake");
    };
}

std::function<void()> MakeProcessLostCallback(VpnSource source, std::string processName) {
    return [source = std::move(source), name = std::move(processName)] {
        log::Warn("[desktop-ws] Desktop process '{}' lost, stopping VPN...", name);
        auto vpn = source();
        if (!vpn->Running()) return;
        if (auto r = vpn->Stop(); r) {
            log::Info("[desktop-ws] VPN stopped successfully after desktop process lost");
        } else {
            log::Error("[desktop-ws] Failed to stop VPN after desktop process lost: {}", r.error());
        }
    };
}

}  // namespace tavro::app
