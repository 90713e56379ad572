#include "control/ipc.hpp"

#include <unistd.h>

#include <mutex>

#include "control/monitors.hpp"
#include "control/ws_server.hpp"
#include "vpn/vpn_control.hpp"
#include "core/log.hpp"
#include "rules/geoip/geoip.hpp"
#include "rules/rule_store.hpp"
#include "rules/rules.hpp"

namespace tavro::control {
namespace {

std::mutex g_mu;
std::shared_ptr<WSServer> g_server;
std::function<void(int)> g_exitHook;

}  // namespace

void SetExitHook(std::function<void(int)> hook) {
    std::lock_guard lk(g_mu);
    g_exitHook = std::move(hook);
}

void ExitProcess(int status) {
    std::function<void(int)> hook;
    {
        std::lock_guard lk(g_mu);
        hook = g_exitHook;
    }
    if (hook) {
        hook(status);
        return;
    }
    // Log lines are written synchronously, so nothing is lost by skipping static destructors,
    // which would race with threads that are still running.
    ::_exit(status);
}

std::shared_ptr<WSServer> CurrentServer() {
    std::lock_guard lk(g_mu);
    return g_server;
}

void Init() {
    log::Info("[desktop-ws] Initializing desktop WebSocket server");
    // The rule set in force is loaded before anything can ask for a match; its caches are
    // refreshed in the background. GeoIP waits for its download on a first run.
    rules::EnsureInitialized();
    geoip::EnsureInitialized();

    log::Debug("[desktop-ws] Starting WebSocket server...");
    auto server = WSServer::New();
    {
        std::lock_guard lk(g_mu);
        g_server = server;
    }
    if (auto r = server->Start(); !r) {
        ExitProcess(1);
        return;
    }

    RegisterMonitorCallbacks();

    log::Info("[desktop-ws] Desktop WebSocket server initialized successfully");
}

void Cleanup() {
    log::Info("[desktop-ws] Cleaning up resources...");
    auto vpn = vpn::GetVpnControl();
    if (vpn->Running()) {
        log::Info("[desktop-ws] Stopping VPN service before cleanup...");
        if (auto r = vpn->Stop(); !r) {
            log::Error("[desktop-ws] Failed to stop VPN service: {}", r.error());
        } else {
            log::Info("[desktop-ws] VPN service stopped successfully");
        }
    }
    log::Debug("[desktop-ws] Stopping process monitor...");
    StopMonitors();
    std::shared_ptr<WSServer> server = CurrentServer();
    if (server) {
        if (auto r = server->Stop(); !r) {
            log::Error("[desktop-ws] Failed to stop WebSocket server: {}", r.error());
        }
    }
    rules::StopRuleUpdater();
    log::Info("[desktop-ws] Cleanup completed");
}

}  // namespace tavro::control
