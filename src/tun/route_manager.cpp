/*
 * Keeps the capture device, its routes and its dialer in step with changes of proxy, network and
 * running state. Start fills the dialer slot, opens device and stack, then lays routes for the
 * recorded interface; Stop clears the running state and the routes before it takes stack and
 * device down. Interface events either just update the record or move the routes while the stack
 * is paused. Locks nest in one direction, guard, then routesMu_, then deviceMu_ or interfaceMu_,
 * so code holding deviceMu_ must not reach for routesMu_.
 */
#include "tun/route_manager.hpp"

#include <future>
#include <utility>

#include "core/log.hpp"

namespace tavro::tun {

RouteManager::ProxyMaker RouteManager::DefaultProxyMaker() {
    return [](std::string url, std::vector<std::string> addrs) { return q9::NewProxy(url, addrs); };
}

RouteManager::RouteManager(StackFactory& stacks, net::HostNetwork& host, DialerSlot& slot,
                           DispatcherFactory dispatcher, ProxyMaker makeProxy,
                           std::chrono::milliseconds destroyTimeout)
    : stacks_(stacks),
      host_(host),
      slot_(slot),
      dispatcher_(std::move(dispatcher)),
      makeProxy_(std::move(makeProxy)),
      destroyTimeout_(destroyTimeout) {
    guard_->self = this;
}

RouteManager::~RouteManager() {
    // The exclusive lock waits for a callback already inside handleInterfaceChange; one that comes
    // later finds self null and does nothing.
    std::unique_lock lk(guard_->mu);
    guard_->self = nullptr;
}

void RouteManager::initRouteManager(net::Watcher& watcher, net::InterfaceSource& source) {
    auto primary = net::GetPrimaryInterface(source);
    setCurrentInterface(primary);
    if (primary) {
        log::Debug("[route-manager] 当前网络接口: {} (IP: {}, Gateway: {})", primary->Name,
                   primary->IP, primary->Gateway);
    } else {
        log::Warn("[route-manager] 初始化时未检测到网络接口，将在网络可用时自动连接");
    }
    // Captures the guard and not this, and holds its shared lock for the whole handler, so the
    // object cannot be destroyed halfway through a route move.
    watcher.WatchPrimaryInterfaceChange(2, [guard = guard_](const net::Interface& iface) {
        std::shared_lock lk(guard->mu);
        if (guard->self) guard->self->handleInterfaceChange(&iface);
    });
    log::Info("[route-manager] 路由管理器初始化完成");
}

std::optional<net::Interface> RouteManager::getCurrentInterface() const {
    std::shared_lock lk(interfaceMu_);
    return current_;
}

void RouteManager::setCurrentInterface(std::optional<net::Interface> iface) {
    std::unique_lock lk(interfaceMu_);
    current_ = std::move(iface);
}

void RouteManager::SetProxy(std::shared_ptr<q9::Proxy> proxy) {
    std::unique_lock lk(proxyMu_);
    proxy_ = std::move(proxy);
    // The slot is changed while proxyMu_ is still held, so two concurrent calls cannot leave one
    // call's proxy stored beside the other's dispatcher.
    if (proxy_) {
        slot_.Set(dispatcher_(proxy_));
        log::Info("[tun] Proxy 和 Dialer 已同步更新");
    } else {
        slot_.Set(nullptr);
        log::Info("[tun] Proxy 和 Dialer 已清除");
    }
}

std::shared_ptr<q9::Proxy> RouteManager::GetProxy() const {
    std::shared_lock lk(proxyMu_);
    return proxy_;
}

bool RouteManager::SetupProxy() {
    auto proxy = GetProxy();
    if (!proxy) {
        log::Warn("[tun] No proxy set: the stack cannot proxy traffic");
        return false;
    }
    slot_.Set(dispatcher_(std::move(proxy)));
    log::Info("[tun] SplitedProxy registered as the stack's dialer");
    return true;
}

Result<> RouteManager::StartTunDevice() {
    std::lock_guard lk(deviceMu_);
    auto device = stacks_.OpenDevice(deviceName_, kTunMTU);
    if (!device) return std::unexpected(device.error());
    device_ = *device;
    // The kernel may name the device itself; the interface watcher must never take it for the
    // primary interface.
    net::SetVpnDeviceName(device_->Name());
    log::Debug("[route-tun] TUN设备名称: {}", device_->Name());

    auto stack = stacks_.CreateStack(device_);
    if (!stack) {
        device_->Close();
        device_.reset();
        return std::unexpected(stack.error());
    }
    stack_ = *stack;
    log::Info("[route-tun] 网络栈已创建: {}://{}", device_->Type(), device_->Name());
    return {};
}

void RouteManager::StopTunDevice() {
    std::shared_ptr<Stack> stack;
    std::shared_ptr<Device> device;
    {
        // Taken out first, so a network change arriving now finds nothing to pause or resume.
        std::lock_guard lk(deviceMu_);
        stack = std::exchange(stack_, nullptr);
        device = std::exchange(device_, nullptr);
    }
    if (stack) {
        log::Info("[route-tun] 销毁网络栈");
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // A flow stuck in a socket call can hold Destroy up; the stop must not wait on it for
        // longer than the bound. The task owns the stack, so abandoning it is safe.
        destroyers_.Spawn([stack = std::move(stack), done] {
            stack->Destroy();
            done->set_value();
        });
        // With the default bound of 5000 ms, a Destroy that takes 2 s lets the stop go on after 2
        // s; one that takes 8 s lets it go on after 5 s, and destroyers_ keeps the task until it
        // ends.
        if (finished.wait_for(destroyTimeout_) == std::future_status::ready) {
            log::Info("[route-tun] 网络栈已停止");
        } else {
            log::Warn("[route-tun] 网络栈销毁超时，强制继续");
        }
    }
    if (device) {
        log::Info("[route-tun] 关闭TUN设备 {}", device->Name());
        device->Close();
    }
    log::Info("[route-tun] TUN设备已停止");
}

void RouteManager::pausetunDevice() {
    std::lock_guard lk(deviceMu_);
    if (!stack_) return;
    log::Info("[route-tun] 暂停TUN网络栈数据流");
    stack_->Pause();
}

void RouteManager::resumetunDevice() {
    std::lock_guard lk(deviceMu_);
    if (!stack_) return;
    log::Info("[route-tun] 恢复TUN网络栈数据流");
    stack_->Resume();
}

Result<> RouteManager::Start() {
    // Without a proxy the device still comes up; its flows are refused until one is set.
    SetupProxy();
    if (auto r = StartTunDevice(); !r) {
        log::Error("[route-manager] 启动TUN设备失败: {}", r.error());
        return r;
    }
    // In a start from the stopped state running_ is 0 until here, so an interface event during
    // device start-up only updates the record, which is read below.
    std::lock_guard routes(routesMu_);
    // Set even when no interface is known: handleInterfaceChange lays routes only while this is 1,
    // and the first event after an offline start has to do so.
    running_.exchange(1);
    if (auto current = getCurrentInterface()) {
        auto r = host_.setSystemDefaultRoute(*current, std::string(kTunGateway), deviceName_);
        if (!r) {
            log::Error("[route-manager] 设置系统路由失败: {}", r.error());
            // Still under routesMu_, so a waiting interface event next sees running_ at 0 and lays
            // no routes onto the closed device.
            StopTunDevice();
            running_.store(0);
            return r;
        }
    } else {
        log::Warn("[route-manager] 当前无可用网络接口，VPN将在网络可用时自动连接");
    }
    log::Info("[route-manager] 路由和TUN启动完成");
    return {};
}

void RouteManager::Stop() {
    {
        std::lock_guard routes(routesMu_);
        std::int32_t expected = 1;
        // Only the call that turns 1 into 0 goes on, so a repeated or concurrent Stop returns
        // without touching routes or device.
        if (!running_.compare_exchange_strong(expected, 0)) return;
        auto current = getCurrentInterface();
        host_.removeSystemDefaultRoute(current ? &*current : nullptr, std::string(kTunGateway),
                                       deviceName_);
    }
    // Runs after routesMu_ is released, since the wait for the stack can last the full bound and
    // would hold up interface events.
    StopTunDevice();
    log::Info("[route-manager] 路由和TUN停止完成");
}

void RouteManager::handleInterfaceChange(const net::Interface* iface) {
    if (!iface) {
        log::Warn("[route-manager] 接收到空网络接口变化事件，忽略");
        return;
    }
    log::Info("[route-manager] 网络接口变化: -> {} (IP: {}, Gateway: {})", iface->Name, iface->IP,
              iface->Gateway);
    std::lock_guard routes(routesMu_);
    if (running_.load() != 1) {
        setCurrentInterface(*iface);
        return;
    }
    // The watcher's first look, or a repeat, names the interface the routes already follow:
    // moving them would only open a gap in which flows fall back to the physical network.
    if (auto cur = getCurrentInterface(); cur && *cur == *iface) {
        log::Debug("[route-manager] 网络接口未变化，路由保持不变: {}", iface->Name);
        return;
    }
    log::Info("[route-manager] 网络变化，重启路由规则并暂停/恢复TUN设备");
    pausetunDevice();
    // Copied before the record is overwritten, as removal needs the interface the old routes were
    // laid for. Going from eth0 to wlan0, removal gets eth0, the record becomes wlan0 and the new
    // routes are set for it; after an offline start removal gets a null pointer.
    auto old = getCurrentInterface();
    host_.removeSystemDefaultRoute(old ? &*old : nullptr, std::string(kTunGateway), deviceName_);
    setCurrentInterface(*iface);
    if (auto r = host_.setSystemDefaultRoute(*iface, std::string(kTunGateway), deviceName_); !r) {
        log::Error("[route-manager] 网络切换时重新设置路由失败: {}", r.error());
    }
    // Reached when setting the routes failed too, so a failed move does not leave the stack
    // paused.
    resumetunDevice();
    log::Info("[route-manager] 网络组件切换完成");
}

}  // namespace tavro::tun
