/*
 * Runs a RouteManager against fakes and checks which device, stack and route calls it makes, and
 * in what order. The fake device, stack, stack factory and host network append to one shared
 * Journal, and a test compares the list it takes out with the expected sequence, while proxy
 * registration is read from the DialerSlot. Network changes go in through a fake interface source,
 * which a test polls by hand so that the manager has reacted before the journal is read. The last
 * tests cover a stack whose destroy hangs and the rebuilding of a proxy from the stored tunnel
 * configuration.
 */
#include "tun/route_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "config/config.hpp"
#include "config/store.hpp"
#include "config/tunnel.hpp"
#include "config/udid.hpp"
#include "support/test_util.hpp"
#include "unit/config/temp_store.hpp"
#include "unit/net/fake_interface_source.hpp"

namespace tavro::tun {
namespace {

using namespace std::chrono_literals;
using net::testing::Iface;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Device, stack and host-network calls in the order they happened.
class Journal {
  public:
    // The lock is needed because a stack's Destroy can record from a thread other than the test's.
    void Add(std::string event) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(event));
    }
    // Taking also empties the list, so an assertion sees just the events since the previous Take.
    // Tests call it without looking at the result to drop the events of a setup step.
    std::vector<std::string> Take() {
        std::lock_guard lk(mu_);
        return std::exchange(events_, {});
    }

  private:
    std::mutex mu_;
    std::vector<std::string> events_;
};

// Reports one fixed name whatever name OpenDevice was asked for; the route events expected below
// carry this name, which shows that the manager passes on what the device reports.
class FakeDevice : public Device {
  public:
    explicit FakeDevice(Journal& j) : j_(j) {}
    std::string Name() const override { return "utun777"; }
    std::string Type() const override { return "tun"; }
    void Close() override { j_.Add("close utun777"); }

  private:
    Journal& j_;
};

class FakeStack : public Stack {
  public:
    FakeStack(Journal& j, std::function<void()> onDestroy)
        : j_(j), onDestroy_(std::move(onDestroy)) {}
    void Pause() override { j_.Add("pause"); }
    void Resume() override { j_.Add("resume"); }
    // The event is recorded before the hook runs, so a hook that blocks still leaves "destroy" in
    // the journal.
    void Destroy() override {
        j_.Add("destroy");
        if (onDestroy_) onDestroy_();
    }

  private:
    Journal& j_;
    std::function<void()> onDestroy_;
};

class FakeStacks : public StackFactory {
  public:
    explicit FakeStacks(Journal& j) : j_(j) {}
    // The attempt is recorded before the failure switch is read, so a failed open still shows up
    // as one event. The same order holds in CreateStack and setSystemDefaultRoute.
    Result<std::shared_ptr<Device>> OpenDevice(const std::string& name, int mtu) override {
        j_.Add(fmt::format("open {} {}", name, mtu));
        if (failOpen) return fail("device busy");
        return std::make_shared<FakeDevice>(j_);
    }
    // The stack gets its own copy of onDestroy here, so a test has to set the hook before Start;
    // changing it later does not reach a stack that already exists.
    Result<std::shared_ptr<Stack>> CreateStack(std::shared_ptr<Device>) override {
        j_.Add("stack");
        if (failCreate) return fail("no stack");
        return std::make_shared<FakeStack>(j_, onDestroy);
    }
    // The switches are read at call time, which lets a test build the Rig first and choose the
    // failure afterwards, as long as it does so before the call that should fail.
    bool failOpen = false;
    bool failCreate = false;
    std::function<void()> onDestroy;  // runs inside Destroy, after it is recorded

  private:
    Journal& j_;
};

class FakeHost : public net::HostNetwork {
  public:
    explicit FakeHost(Journal& j) : j_(j) {}
    Result<void> setSystemDefaultRoute(const net::Interface& iface, const std::string& gateway,
                                       const std::string& device) override {
        j_.Add(fmt::format("set {} {} {}", iface.Name, gateway, device));
        if (failSet) return fail("address not set");
        return {};
    }
    // A null interface is a legal argument and is written as "none". That is what the manager
    // passes when it has not yet seen a network.
    void removeSystemDefaultRoute(const net::Interface* iface, const std::string& gateway,
                                  const std::string& device) override {
        j_.Add(fmt::format("remove {} {} {}", iface ? iface->Name : "none", gateway, device));
    }
    bool failSet = false;

  private:
    Journal& j_;
};

// Stands in for the split dispatcher: remembers which proxy it wraps.
class FakeDispatcher : public Dialer {
  public:
    explicit FakeDispatcher(std::shared_ptr<q9::Proxy> p) : proxy(std::move(p)) {}
    boost::asio::awaitable<DialResult<net::StreamConn>> DialContext(
        FlowMetadata, std::chrono::steady_clock::time_point) override {
        // Both dial methods answer with an error and an empty route; the tests here look only at
        // which dispatcher is registered and which proxy it holds.
        co_return std::unexpected(DialFailure{Error("not dialled in these tests"), {}});
    }
    boost::asio::awaitable<DialResult<net::DatagramConn>> DialUDP(FlowMetadata) override {
        co_return std::unexpected(DialFailure{Error("not dialled in these tests"), {}});
    }
    Route Decide(std::string_view) const override { return {}; }
    std::string Addr() const override { return ""; }
    int Proto() const override { return 0; }
    std::shared_ptr<q9::Proxy> proxy;
};

// A proxy that never dials: without server addresses it has no transport.
std::shared_ptr<q9::Proxy> OfflineProxy() {
    return q9::NewProxy("q9wss://u:p@h", {});
}

// Gives null both for an empty slot and for a dialer of another type, so comparing the result with
// a proxy also proves that the slot holds a FakeDispatcher.
std::shared_ptr<q9::Proxy> Wrapped(const DialerSlot& slot) {
    auto d = std::dynamic_pointer_cast<FakeDispatcher>(slot.Get());
    return d ? d->proxy : nullptr;
}

net::SystemInterface Eth(int index, std::string name, std::string ip) {
    return Iface(index, std::move(name), {std::move(ip)});
}

// One route manager with fakes all round, past the watcher's first report.
struct Rig {
    // The interface list is set before the first poll, so with network the manager already knows
    // en0 when the constructor returns, and without it has seen an empty list. Start is left to
    // the test, and nothing is journalled up to that point.
    explicit Rig(bool network, std::chrono::milliseconds destroyBound = kStackDestroyTimeout)
        : rm(
              stacks, host, slot,
              [](std::shared_ptr<q9::Proxy> p) { return std::make_shared<FakeDispatcher>(p); },
              RouteManager::DefaultProxyMaker(), destroyBound) {
        if (network) source.Set({Eth(2, "en0", "192.168.1.20")});
        rm.initRouteManager(watcher, source);
        poll();
    }
    void network(std::vector<net::SystemInterface> list) {
        source.Set(std::move(list));
        poll();
    }
    // The wait matters: callbacks may still be running when Poll returns, and a journal read too
    // early would miss the events of the switch.
    void poll() {
        watcher.Poll();
        watcher.WaitCallbacks();
    }

    // Member order is part of the setup. The journal comes first because the fakes keep references
    // to it, and the manager comes last because it is built from the fakes, the slot and the
    // source, so it is also destroyed before them.
    Journal journal;
    FakeStacks stacks{journal};
    FakeHost host{journal};
    DialerSlot slot;
    net::testing::FakeInterfaceSource source;
    net::Watcher watcher{source};  // outlives the manager, as the service's watcher may
    RouteManager rm;
};

// One row of the start table: the network state and the switched-on failures go in, the error
// text, the exact event list and one expected log line come out.
struct StartCase {
    const char* name;
    bool network;
    bool failOpen, failCreate, failSet;
    std::string error;  // empty: starts
    std::vector<std::string> events;
    std::string logLine;
};

TEST(RouteManagerTest, StartOutcomes) {
    const std::string set = "set en0 198.18.0.1 utun777";
    // The three failing rows break one step later each time, and the events show how much is
    // unwound. A device that fails leaves only its open, a failed stack closes the device, and
    // failed routes destroy the stack and then close the device. Without a network Start succeeds
    // and skips the route step.
    const StartCase cases[] = {
        {"with network",
         true,
         false,
         false,
         false,
         "",
         {"open utun777 1350", "stack", set},
         "[route-manager] 路由和TUN启动完成"},
        {"no network",
         false,
         false,
         false,
         false,
         "",
         {"open utun777 1350", "stack"},
         "[route-manager] 当前无可用网络接口，VPN将在网络可用时自动连接"},
        {"device fails",
         true,
         true,
         false,
         false,
         "device busy",
         {"open utun777 1350"},
         "[route-manager] 启动TUN设备失败: device busy"},
        {"stack fails",
         true,
         false,
         true,
         false,
         "no stack",
         {"open utun777 1350", "stack", "close utun777"},
         "[route-manager] 启动TUN设备失败: no stack"},
        {"routes fail",
         true,
         false,
         false,
         true,
         "address not set",
         {"open utun777 1350", "stack", set, "destroy", "close utun777"},
         "[route-manager] 设置系统路由失败: address not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogCapture log;
        // A fresh rig for each row keeps a failure switch or a running manager from leaking into
        // the next one.
        Rig rig(c.network);
        rig.stacks.failOpen = c.failOpen;
        rig.stacks.failCreate = c.failCreate;
        rig.host.failSet = c.failSet;
        // Neither construction nor the first interface report may touch the device or the routes.
        ASSERT_THAT(rig.journal.Take(), IsEmpty());

        auto r = rig.rm.Start();
        EXPECT_EQ(r ? "" : r.error().message, c.error);
        EXPECT_EQ(rig.journal.Take(), c.events);
        EXPECT_TRUE(log->Contains(c.logLine));
        EXPECT_EQ(rig.rm.Running(), c.error.empty());

        // A failed start left nothing to undo; a good one is undone route first.
        rig.rm.Stop();
        // Stop removes the route even when none was set for lack of a network, and then the
        // interface is recorded as "none".
        if (c.error.empty()) {
            EXPECT_THAT(rig.journal.Take(),
                        ElementsAre(c.network ? "remove en0 198.18.0.1 utun777"
                                              : "remove none 198.18.0.1 utun777",
                                    "destroy", "close utun777"));
        } else {
            EXPECT_THAT(rig.journal.Take(), IsEmpty());
        }
    }
}

TEST(RouteManagerTest, StopRunsOnceAndOnlyWhenRunning) {
    Rig rig(true);
    rig.rm.Stop();
    EXPECT_THAT(rig.journal.Take(), IsEmpty());

    ASSERT_TRUE(rig.rm.Start());
    rig.journal.Take();
    test::ScopedLogCapture log;
    rig.rm.Stop();
    // The second call must add nothing: the list below holds each teardown event exactly once.
    rig.rm.Stop();
    EXPECT_THAT(rig.journal.Take(),
                ElementsAre("remove en0 198.18.0.1 utun777", "destroy", "close utun777"));
    EXPECT_FALSE(rig.rm.Running());
    EXPECT_TRUE(log->Contains("[route-tun] 网络栈已停止"));
    EXPECT_TRUE(log->Contains("[route-manager] 路由和TUN停止完成"));
}

TEST(RouteManagerTest, NetworkChangesMoveRoutesOnlyWhileRunning) {
    Rig rig(true);
    // While stopped, a change of network only updates the remembered interface. Start later uses
    // that one, so the route goes to wlan0 and not to the en0 of the first report.
    rig.network({Eth(3, "wlan0", "10.0.0.5")});
    EXPECT_THAT(rig.journal.Take(), IsEmpty());
    ASSERT_TRUE(rig.rm.getCurrentInterface());
    EXPECT_EQ(rig.rm.getCurrentInterface()->Name, "wlan0");

    ASSERT_TRUE(rig.rm.Start());
    EXPECT_EQ(rig.journal.Take().back(), "set wlan0 198.18.0.1 utun777");
    // A watcher's first look names the interface the routes already follow: nothing moves.
    {
        // This second watcher lives only inside the block. The changes after it are polled through
        // the rig's own watcher again, so registering with another one must not cut off the first.
        net::Watcher fresh{rig.source};
        rig.rm.initRouteManager(fresh, rig.source);
        fresh.Poll();
        fresh.WaitCallbacks();
        EXPECT_THAT(rig.journal.Take(), IsEmpty());
    }
    // The stack is paused around the swap, and the old route is removed under the old interface's
    // name before the new one is set.
    rig.network({Eth(4, "en1", "192.168.7.2")});
    EXPECT_THAT(rig.journal.Take(), ElementsAre("pause", "remove wlan0 198.18.0.1 utun777",
                                                "set en1 198.18.0.1 utun777", "resume"));

    // A switch whose routes cannot be set still resumes the stack and stays up.
    test::ScopedLogCapture log;
    rig.host.failSet = true;
    rig.network({Eth(5, "en2", "192.168.8.2")});
    EXPECT_THAT(rig.journal.Take(), ElementsAre("pause", "remove en1 198.18.0.1 utun777",
                                                "set en2 198.18.0.1 utun777", "resume"));
    EXPECT_TRUE(log->Contains("[route-manager] 网络切换时重新设置路由失败: address not set"));
    EXPECT_TRUE(rig.rm.Running());

    rig.rm.Stop();
    // The manager took en2 as its current interface although setting the route failed, so Stop
    // removes the route under that name and not under en1.
    EXPECT_EQ(rig.journal.Take().front(), "remove en2 198.18.0.1 utun777");
}

TEST(RouteManagerTest, NetworkArrivingAfterStartGetsTheRoutes) {
    test::ScopedLogCapture log;
    Rig rig(false);
    EXPECT_TRUE(log->Contains("[route-manager] 初始化时未检测到网络接口，将在网络可用时自动连接"));
    ASSERT_TRUE(rig.rm.Start());
    rig.journal.Take();

    // The switch follows the same four steps as between two networks. There was no earlier
    // interface, so the removal names "none".
    rig.network({Eth(2, "en0", "192.168.1.20")});
    EXPECT_THAT(rig.journal.Take(), ElementsAre("pause", "remove none 198.18.0.1 utun777",
                                                "set en0 198.18.0.1 utun777", "resume"));
}

TEST(RouteManagerTest, ProxyRegistersAndClearsTheDispatcher) {
    Rig rig(true);
    test::ScopedLogCapture log;

    // No proxy: nothing to register, yet the device comes up.
    EXPECT_FALSE(rig.rm.SetupProxy());
    ASSERT_TRUE(rig.rm.Start());
    EXPECT_EQ(rig.slot.Get(), nullptr);
    EXPECT_THAT(rig.journal.Take(),
                ElementsAre("open utun777 1350", "stack", "set en0 198.18.0.1 utun777"));

    auto proxy = OfflineProxy();
    // Setting a proxy on a running manager fills the slot at once, without a restart.
    rig.rm.SetProxy(proxy);
    EXPECT_EQ(rig.rm.GetProxy(), proxy);
    EXPECT_EQ(Wrapped(rig.slot), proxy);
    EXPECT_TRUE(log->Contains("[tun] Proxy 和 Dialer 已同步更新"));

    // Stop leaves the dispatcher; the next start registers a fresh one around the same proxy.
    auto first = rig.slot.Get();
    rig.rm.Stop();
    EXPECT_EQ(rig.slot.Get(), first);
    ASSERT_TRUE(rig.rm.Start());
    // The local pointer still owns the old dispatcher, so a new one cannot be given the same
    // address and the inequality proves that a second object was made.
    EXPECT_NE(rig.slot.Get(), first);
    EXPECT_EQ(Wrapped(rig.slot), proxy);

    // Clearing the proxy empties the slot as well, so no dispatcher stays registered around a
    // proxy that was taken away.
    rig.rm.SetProxy(nullptr);
    EXPECT_EQ(rig.rm.GetProxy(), nullptr);
    EXPECT_EQ(rig.slot.Get(), nullptr);
    EXPECT_TRUE(log->Contains("[tun] Proxy 和 Dialer 已清除"));
    EXPECT_FALSE(rig.rm.SetupProxy());
}

TEST(RouteManagerTest, HungStackDestroyIsAbandonedAfterTheBound) {
    // Both promises are declared before the rig and so outlive it; the hook and the guard below
    // use them while the rig is still alive.
    std::promise<void> entered, release;
    Rig rig(true, 20ms);
    // The future is shared because std::function needs a copyable callable and a plain future can
    // only be moved. The hook may run once only, since a second set_value would throw.
    rig.stacks.onDestroy = [&entered, hold = release.get_future().share()] {
        entered.set_value();
        hold.wait();
    };
    // However this test ends, the hung destroy finishes before the manager waits for it.
    struct Release {
        // As a local declared after the rig, the guard is destroyed first, also when a failed
        // ASSERT returns early. That releases the hook before the manager's destructor runs.
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } releaseOnExit{release};
    ASSERT_TRUE(rig.rm.Start());
    rig.journal.Take();

    test::ScopedLogCapture log;
    rig.rm.Stop();
    // Giving up on the stack must not hold back the rest of the teardown: the timeout is logged,
    // the success line is not, and the device is closed all the same.
    EXPECT_TRUE(log->Contains("[route-tun] 网络栈销毁超时，强制继续"));
    EXPECT_FALSE(log->Contains("[route-tun] 网络栈已停止"));
    EXPECT_TRUE(log->Contains("[route-tun] TUN设备已停止"));
    // The destroy runs on its own thread, so it may be recorded after the device closed.
    entered.get_future().wait();
    EXPECT_THAT(rig.journal.Take(),
                UnorderedElementsAre("remove en0 198.18.0.1 utun777", "destroy", "close utun777"));
    EXPECT_FALSE(rig.rm.Running());
}

// Any fixed identity: the auth URL of a tunnel without credentials is built from it.
class FixedProbe : public platform::HardwareProbe {
  public:
    platform::HardwareInfo Read() override { return {}; }
};

// The temporary store is set up before the identity is reset onto the fixed probe, and teardown
// undoes the two in reverse order, so the probe is taken out while the store's fixture is still in
// place.
class ForceReconnectTest : public testing::TempStoreTest {
  protected:
    void SetUp() override {
        TempStoreTest::SetUp();
        config::ResetUDIDForTesting(std::make_shared<FixedProbe>());
    }
    void TearDown() override {
        config::ResetUDIDForTesting(nullptr);
        TempStoreTest::TearDown();
    }
};

// The URL and addresses are compared only in rows with an empty error; in the others the proxy
// maker must not be called at all.
struct ReconnectCase {
    const char* name;
    std::optional<config::SimpleTunnel> active;
    std::string error;  // empty: a proxy is built
    std::string url = {};
    std::vector<std::string> addrs = {};
    std::string logLine = {};
};

TEST_F(ForceReconnectTest, BuildsForTheActiveTunnelOrFails) {
    // The rows fail at successive stages: finding the active tunnel, parsing its URL, and building
    // the auth URL. In the good row the maker gets the URL without its port and query, while
    // addrs=a,b:1 becomes a:443 and b:1, so an address without a port gets 443 and one with a port
    // keeps it.
    const ReconnectCase cases[] = {
        {"active tunnel",
         config::SimpleTunnel{"t1", "home", "q9wss://u:p@h:9?addrs=a,b:1"},
         "",
         "q9wss://u:p@h",
         {"a:443", "b:1"},
         "[tun] Creating Proxy for tunnel: home (domain=h, addrs=[a:443 b:1])"},
        {"no active tunnel",
         std::nullopt,
         "failed to get tunnel connection: no active tunnel configured",
         {},
         {},
         "[tun] Force reconnect: No current tunnel found, falling back to SelectTunnel"},
        {"bad URL",
         config::SimpleTunnel{"t2", "bad", "wss://h?addrs=a"},
         "failed to parse tunnel URL: unsupported protocol: wss (expected q9wss)",
         {},
         {},
         "[tun] Failed to parse tunnel URL: unsupported protocol: wss (expected q9wss)"},
        {"no credentials",
         config::SimpleTunnel{"t3", "anon", "q9wss://h?addrs=a"},
         "failed to generate auth URL: failed to get auth token: key not found: auth_token (try "
         "using URL with credentials for local testing)",
         {},
         {},
         "[tun] Failed to generate auth URL for tunnel anon: failed to get auth token"},
    };
    // Rig is not used because this test needs its own proxy maker, one that records its arguments
    // and hands back a known proxy.
    Journal journal;
    FakeStacks stacks{journal};
    FakeHost host{journal};
    DialerSlot slot;
    std::vector<std::pair<std::string, std::vector<std::string>>> made;
    auto built = OfflineProxy();
    RouteManager rm(
        stacks, host, slot,
        [](std::shared_ptr<q9::Proxy> p) { return std::make_shared<FakeDispatcher>(p); },
        [&](std::string url, std::vector<std::string> addrs) {
            made.emplace_back(std::move(url), std::move(addrs));
            return built;
        });
    auto current = OfflineProxy();
    rm.SetProxy(current);
    auto registered = slot.Get();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One manager serves all rows and the tunnel is swapped in the stored configuration, so
        // each ForceReconnect has to read the configuration afresh.
        ASSERT_TRUE(
            config::UpdateConfig([&](config::Config& cfg) { cfg.Q9.ActiveTunnel = c.active; }));
        // Cleared for each row, or the call recorded by the good row would make the failing ones
        // look as if they had built a proxy.
        made.clear();
        test::ScopedLogCapture log;

        auto r = rm.ForceReconnect(current);
        // These two lines are expected in the failing rows too: the old sessions are closed
        // whether or not a replacement can be built.
        EXPECT_TRUE(log->Contains("[tun] Closing old proxy sessions before force reconnect"));
        EXPECT_TRUE(log->Contains("[q9-proxy] Force closing all sessions"));
        EXPECT_TRUE(log->Contains(c.logLine));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, built);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].first, c.url);
            EXPECT_EQ(made[0].second, c.addrs);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_THAT(made, IsEmpty());
        }
        // Registering the new proxy is the caller's step.
        EXPECT_EQ(rm.GetProxy(), current);
        EXPECT_EQ(slot.Get(), registered);
    }
    // The last row left a tunnel without credentials in the store, so the good one is put back
    // before the call without an old proxy.
    ASSERT_TRUE(
        config::UpdateConfig([&](config::Config& cfg) { cfg.Q9.ActiveTunnel = cases[0].active; }));
    EXPECT_TRUE(rm.ForceReconnect(nullptr)) << "no old proxy to close is fine";
    // The manager was never started, and reconnecting by itself opens no device and moves no
    // route.
    EXPECT_THAT(journal.Take(), IsEmpty());
}

}  // namespace
}  // namespace tavro::tun
