// The running service: builds the long-lived parts in start-up order, hands each its
// collaborators, and tears them down in reverse. The control server, the network watcher and
// the monitors belong to it, and so do the tasks that start with it (the GeoIP load); entry
// discovery and the rule system are started and stopped only from here. The tunnel
// notifications live as long as the service, so every proxy it builds reports into one place.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/host_recovery.hpp"
#include "control/handlers_vpn.hpp"
#include "dns/packet_conn_manager.hpp"
#include "inbound/local_proxy.hpp"
#include "inbound/tunnel_keeper.hpp"
#include "monitor/process_monitor.hpp"
#include "monitor/wake_monitor.hpp"
#include "net/watcher.hpp"
#include "q9/notifications.hpp"
#include "speedtest/runner.hpp"
#include "tun/connections.hpp"
#include "tun/dialer.hpp"
#include "tun/route_manager.hpp"
#include "tun/stack.hpp"
#include "vpn/capture.hpp"
#include "vpn/vpn_manager.hpp"

namespace tavro::control {
class ConnectionFeed;
class WSServer;
}

namespace tavro::app {

class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Entry discovery (a first run waits for the registry), the rule set in force, the GeoIP
    // database in the background, the control server, then the reactions to the host. Returns
    // once the server listens; a listen failure ends the process with status 1. A Cleanup that
    // arrives meanwhile makes it give up at the next step.
    void Init();
    // Cancels whatever start-up step or download is in flight, waits for Init to give up, then
    // stops the VPN, the monitors, the server and the background tasks.
    void Cleanup();

    // Requested by Cleanup: every transfer the service started watches it.
    std::stop_token Stopping() const { return stop_.get_token(); }
    // What every tunnel proxy the service builds reports into; the VPN manager turns it into
    // events for the desktop application.
    const std::shared_ptr<q9::TunnelNotifications>& Notifications() const { return notifications_; }
    // Every flow the capture engine carries is registered here; the control server lists and
    // closes them.
    const std::shared_ptr<tun::ConnectionRegistry>& Connections() const { return connections_; }
    // The one VPN session owner; null before Init.
    std::shared_ptr<vpn::VPNManager> Vpn() const;

    // The virtual resolver 198.18.0.2 (null when its settings are unusable), and what the capture
    // stack's builder hands the engine for each flow to it (tun::SplitDeps::newDnsConn).
    const std::shared_ptr<dns::PacketConnManager>& Dns() const { return dns_; }
    std::function<Result<std::shared_ptr<net::DatagramConn>>()> NewDnsConn() const;

private:
    // The capture side (device, stack, host routes and DNS) and the VPN manager over it, before
    // the control server can ask for a start.
    void buildVpn();
    // The local proxy on the configured "socks5.listen_at", re-bound by "set_config".
    void startLocalProxy();
    void startReactions();
    bool stopping() const { return stop_.stop_requested(); }

    std::stop_source stop_;
    const std::shared_ptr<q9::TunnelNotifications> notifications_ =
        std::make_shared<q9::TunnelNotifications>();
    const std::shared_ptr<tun::ConnectionRegistry> connections_ =
        std::make_shared<tun::ConnectionRegistry>();
    const std::shared_ptr<control::ConnectionFeed> connectionFeed_;
    // Speed tests run one at a time; a stop cancels the one running.
    const std::shared_ptr<speedtest::Runner> speedtests_ = std::make_shared<speedtest::Runner>();
    const std::shared_ptr<dns::PacketConnManager> dns_;
    mutable std::mutex mu_;
    std::condition_variable initDone_;
    bool initRunning_ = false;
    bool cleanedUp_ = false;
    std::shared_ptr<control::WSServer> server_;
    std::unique_ptr<net::Watcher> watcher_;
    monitor::WakeMonitor wake_;
    monitor::ProcessMonitor process_;
    std::jthread geoipLoader_;

    // Declared in the order they depend on each other, so they are destroyed in reverse.
    StoreBackupStore backupStore_;
    std::unique_ptr<net::HostNetwork> host_;
    std::unique_ptr<net::KillSwitch> killSwitch_;
    control::NetworkRepair repair_;
    tun::DialerSlot dialers_;
    std::unique_ptr<tun::StackFactory> stacks_;
    std::unique_ptr<tun::RouteManager> routes_;
    std::unique_ptr<vpn::Capture> capture_;
    std::shared_ptr<vpn::VPNManager> vpn_;
    std::shared_ptr<inbound::TunnelKeeper> localTunnel_;
    std::shared_ptr<inbound::LocalProxy> localProxy_;
};

}  // namespace tavro::app
