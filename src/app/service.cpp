#include "app/service.hpp"

#include <filesystem>

#include "app/host_recovery.hpp"
#include "app/process_exit.hpp"
#include "app/reactions.hpp"
#include "config/dir.hpp"
#include "config/kill_switch_setting.hpp"
#include "control/connection_feed.hpp"
#include "control/handlers_config.hpp"
#include "control/handlers_connections.hpp"
#include "control/handlers_speedtest.hpp"
#include "control/handlers_vpn.hpp"
#include "control/router.hpp"
#include "control/ws_server.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "dns/dot_resolver.hpp"
#include "dns/name_lookup.hpp"
#include "entry/zarudader.hpp"
#include "net/change_notifier.hpp"
#include "net/direct_dialer.hpp"
#include "net/host_network_linux.hpp"
#include "net/network_repair_darwin.hpp"
#include "net/public_ip.hpp"
#include "platform/command_runner.hpp"
#include "q9/proxy.hpp"
#include "rules/geoip/geoip.hpp"
#include "rules/rule_store.hpp"
#include "rules/rules.hpp"
#include "tun/splited_proxy.hpp"
#include "tun/stack_factory_linux.hpp"
#include "vpn/route_manager_capture.hpp"
#include "vpn/vpn_control.hpp"

namespace tavro::app {

namespace {

// The encrypted upstream that resolves PROXY names through the tunnel, built on the first PROXY
// name; its answers survive restarts in the storage directory.
dns::PacketConnManager::ResolverFactory proxyResolverFactory(std::string server) {
    return [server]() -> std::shared_ptr<dns::ProxyResolver> {
        dns::DoTResolverOptions o;
        o.Server = server;
        o.CachePath = (std::filesystem::path(config::GetDir()) / "dns_cache.json").string();
        return dns::DoTResolver::New(runtime::Io().get_executor(), o);
    };
}

std::shared_ptr<dns::PacketConnManager> makeDnsManager() {
    auto upstreams = dns::UpstreamsFromSettings();
    if (!upstreams) {
        log::Error("[dns-manager] 无法创建 DNS Manager: {}", upstreams.error());
        return nullptr;
    }
    dns::PacketConnManager::Options o;
    o.proxyResolver = proxyResolverFactory(upstreams->dotServer);
    o.upstreams = std::move(*upstreams);
    return dns::PacketConnManager::New(runtime::Io().get_executor(), std::move(o));
}

}  // namespace

Service::Service()
    : connectionFeed_(control::ConnectionFeed::New(connections_, runtime::Io().get_executor())),
      dns_(makeDnsManager()) {}

std::function<Result<std::shared_ptr<net::DatagramConn>>()> Service::NewDnsConn() const {
    if (!dns_) return {};
    return [dns = dns_] { return dns->NewDNSPacketConn(); };
}

Service::~Service() {
    Cleanup();
}

void Service::Init() {
    {
        std::lock_guard lk(mu_);
        if (stopping()) return;
        initRunning_ = true;
    }
    struct Done {
        Service* s;
        ~Done() {
            {
                std::lock_guard lk(s->mu_);
                s->initRunning_ = false;
            }
            s->initDone_.notify_all();
        }
    } done{this};

    log::Info("[desktop-ws] Initializing desktop WebSocket server");
    // A crashed run may have left the system resolver pointing at the VPN's resolver, which
    // nobody answers now: repaired first, since the registry fetch below needs DNS.
    RecoverHostNetwork();
    // The API's own host must never enter the tunnel: entry discovery learns it as DIRECT.
    entry::SetDirectDomainSink([](std::string host) { rules::AddDirectDomain({std::move(host)}); });
    // The API entry must be known before the first request; a first run waits for the registry.
    entry::EnsureInitialized(Stopping());
    if (stopping()) return;
    // The rule set in force is loaded before anything can ask for a match; its caches are
    // refreshed in the background.
    rules::EnsureInitialized();
    if (stopping()) return;
    // The GeoIP database may have to be downloaded first. Until it is in, country rules answer
    // "no country", as they do after a failed download, so the control server does not wait.
    geoipLoader_ = std::jthread([stop = Stopping()] { geoip::EnsureInitialized(stop); });

    // The VPN's parts exist before the control server can be asked for a start.
    buildVpn();
    startLocalProxy();
    log::Debug("[desktop-ws] Starting WebSocket server...");
    auto actions = std::make_shared<control::ActionTable>();
    control::RegisterConnectionHandlers(*actions, connections_, connectionFeed_);
    if (auto manager = Vpn()) control::RegisterVpnHandlers(*actions, manager, repair_);
    control::RegisterSpeedtestHandlers(*actions, speedtests_);
    auto server = control::WSServer::New(std::move(actions));
    {
        std::lock_guard lk(mu_);
        server_ = server;
    }
    if (auto r = server->Start(); !r) {
        ExitProcess(1);
        return;
    }
    startReactions();
    log::Info("[desktop-ws] Desktop WebSocket server initialized successfully");
}

std::shared_ptr<vpn::VPNManager> Service::Vpn() const {
    std::lock_guard lk(mu_);
    return vpn_;
}

void Service::buildVpn() {
    // Every proxy reports refused credentials, failing addresses and state changes into the one
    // place the manager listens to.
    auto makeProxy = [notes = notifications_](const std::string& url, const std::vector<std::string>& addrs) {
        q9::DialerOptions o = q9::DefaultDialerOptions();
        o.notifications = notes;
        return q9::NewProxy(url, addrs, o);
    };
#ifdef __linux__
    auto host = std::make_unique<net::LinuxHostNetwork>(platform::DefaultCommandRunner(), backupStore_,
                                                        HostNetworkSettings());
    killSwitch_ = MakeKillSwitch();
    repair_ = [h = host.get(), ks = killSwitch_.get()] {
        if (ks != nullptr) ks->Release();
        return h->Repair(std::string(tun::kTunDeviceName));
    };
    host_ = std::move(host);
    stacks_ = std::make_unique<tun::LinuxStackFactory>(runtime::Io(), dialers_, connections_.get());
#elif defined(__APPLE__)
    killSwitch_ = MakeKillSwitch();
    repair_ = [ks = killSwitch_.get()] {
        if (ks != nullptr) ks->Release();
        return net::RepairDarwinNetwork(platform::DefaultCommandRunner(),
                                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    };
#endif
    if (!host_ || !stacks_) {
        log::Warn("[desktop-ws] No capture engine on this platform; the VPN cannot start");
        return;
    }
    tun::SplitDeps split;
    // Flows to the virtual resolver are answered by the DNS side, which learns each answer's
    // addresses into the rules before the application connects to them.
    split.newDnsConn = NewDnsConn();
    auto dispatcher = [split](std::shared_ptr<q9::Proxy> proxy) -> std::shared_ptr<tun::Dialer> {
        return std::make_shared<tun::SplitedProxy>(std::move(proxy), split);
    };
    routes_ = std::make_unique<tun::RouteManager>(
        *stacks_, *host_, dialers_, dispatcher,
        [makeProxy](std::string url, std::vector<std::string> addrs) { return makeProxy(url, addrs); });
    capture_ = std::make_unique<vpn::RouteManagerCapture>(*routes_, killSwitch_.get(),
                                                          [] { return config::KillSwitchEnabled(); });
    auto manager = vpn::VPNManager::New(vpn::VPNManager::DefaultDeps(
        *capture_, [](std::string_view name, ojson data) { control::broadcast(name, std::move(data)); },
        makeProxy));
    manager->WatchNotifications(*notifications_);
    vpn::SetVpnControl(manager);
    std::lock_guard lk(mu_);
    vpn_ = std::move(manager);
}

void Service::startLocalProxy() {
    // While the VPN runs, PROXY requests share its tunnel; while it is off they get one of their
    // own for the active tunnel, closed again when idle.
    inbound::TunnelKeeper::VpnProxy vpnProxy = [this]() -> std::shared_ptr<q9::Proxy> {
        return routes_ ? routes_->GetProxy() : nullptr;
    };
    inbound::TunnelKeeper::Build build = [this]() -> Result<std::shared_ptr<q9::Proxy>> {
        if (!routes_) return fail("no tunnel support on this platform");
        return routes_->ProxyForCurrentTunnel("Local proxy");
    };
    auto keeper = std::make_shared<inbound::TunnelKeeper>(std::move(vpnProxy), std::move(build));
    inbound::LocalProxyDeps deps;
    deps.outbound.tunnel = [keeper] { return keeper->Get(); };
    // DIRECT names are answered by the virtual resolver's side, so by the direct upstream.
    if (dns_) {
        deps.outbound.resolve = [dns = dns_](std::string name) {
            return dns::LookupName(dns, std::move(name));
        };
    }
    deps.connections = connections_;
    deps.events = [](std::string_view name, ojson data) { control::broadcast(name, std::move(data)); };
    deps.sweep = [weak = std::weak_ptr(keeper)] {
        if (auto k = weak.lock()) k->Sweep();
    };
    inbound::LocalProxyOptions options;
    options.routerMode = control::DetectRouterMode();
    options.user = settings::Get(settings::kLocalProxyUser);
    options.password = settings::Get(settings::kLocalProxyPassword);
    auto proxy = inbound::LocalProxy::New(runtime::Io(), std::move(deps), std::move(options));
    // A failure is logged and reported as an event; the service runs on without the proxy.
    (void)proxy->Listen(config::GetConfig().Socks5.ListenAt);
    control::SetConfigAppliedHook([weak = std::weak_ptr(proxy)](const config::Config& c) {
        if (auto p = weak.lock()) (void)p->Listen(c.Socks5.ListenAt);
    });
    std::lock_guard lk(mu_);
    localTunnel_ = std::move(keeper);
    localProxy_ = std::move(proxy);
}

void Service::startReactions() {
    auto watcher = std::make_unique<net::Watcher>(net::DefaultInterfaceSource());
    net::Watcher* w = watcher.get();
    // First among the watcher's listeners: the routes follow the primary interface before the
    // direct dialer rebinds.
    if (routes_) routes_->initRouteManager(*w, net::DefaultInterfaceSource());
    watcher->WatchPrimaryInterfaceChange(
        100, [w](const net::Interface&) { net::lookupPublicIP(w->Stopping()); });
    watcher->Start(net::MakeChangeWaiter());
    net::InitDirectDial(*watcher, net::DefaultInterfaceSource());
    {
        std::lock_guard lk(mu_);
        watcher_ = std::move(watcher);
    }
    VpnSource vpn = [] { return vpn::GetVpnControl(); };
    log::Debug("[desktop-ws] Registering physical network interface change listener...");
    w->WatchPhysicalInterfaceChange(100, MakeNetworkChangeCallback(vpn));
    log::Debug("[desktop-ws] Registering power wake listener...");
    wake_.OnWakeup(MakeWakeCallback(vpn, [stop = Stopping()](std::chrono::milliseconds d) {
        // A stop during the pause must not wait it out.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait_for(lk, stop, d, [] { return false; });
    }));
    log::Debug("[desktop-ws] Registering desktop process monitor...");
    process_.OnProcessLost(kDesktopProcessName, MakeProcessLostCallback(vpn, kDesktopProcessName));
}

void Service::Cleanup() {
    {
        std::unique_lock lk(mu_);
        if (cleanedUp_) return;
        cleanedUp_ = true;
        stop_.request_stop();
        // Transfers the service did not start itself (a backend call a request waits on, a
        // rule download) end too.
        runtime::RequestStop();
        initDone_.wait(lk, [this] { return !initRunning_; });
    }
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
    control::SetConfigAppliedHook(nullptr);
    std::shared_ptr<inbound::LocalProxy> localProxy;
    std::shared_ptr<inbound::TunnelKeeper> localTunnel;
    {
        std::lock_guard lk(mu_);
        localProxy = std::move(localProxy_);
        localTunnel = std::move(localTunnel_);
    }
    if (localProxy) localProxy->Close();
    if (localTunnel) localTunnel->Close();
    log::Debug("[desktop-ws] Stopping process monitor...");
    process_.Stop();
    wake_.Stop();
    std::unique_ptr<net::Watcher> watcher;
    std::shared_ptr<control::WSServer> server;
    {
        std::lock_guard lk(mu_);
        watcher = std::move(watcher_);
        server = std::move(server_);
    }
    if (watcher) watcher->Stop();
    // Before the server, so the cancelled test's complete event can still reach the clients.
    speedtests_->Stop();
    if (server) {
        if (auto r = server->Stop(); !r) {
            log::Error("[desktop-ws] Failed to stop WebSocket server: {}", r.error());
        }
    }
    // After the server: a request still running may have asked for the list just before.
    connectionFeed_->Stop();
    if (dns_) dns_->Close();
    rules::StopRuleUpdater();
    if (geoipLoader_.joinable()) geoipLoader_.join();
    // The manager points at parts this object owns; nothing may reach it once they go.
    vpn::SetVpnControl(nullptr);
    log::Info("[desktop-ws] Cleanup completed");
}

}  // namespace tavro::app
