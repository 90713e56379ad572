/*
 * Checks how network interfaces are ranked and listed, how addresses are classed as global or
 * local, and how direct dials follow the primary interface. `FakeInterfaceSource` supplies the
 * interfaces and gateways, so the results do not depend on the machine. The lookup functions read
 * it at call time, while `Watcher` sees a change only when polled and reports it through
 * callbacks. The VPN device name and the direct-dial interface are process-wide, so tests that
 * change them set them back.
 */
#include "net/interface.hpp"

#include <gtest/gtest.h>

#include "net/direct_dialer.hpp"
#include "support/scoped.hpp"
#include "support/test_util.hpp"
#include "unit/net/fake_interface_source.hpp"

namespace tavro::net {
namespace {

using testing::FakeInterfaceSource;
using testing::Iface;

// Scores the first address only, so each table row needs at least one address, and that one must
// be IPv4.
int score(const SystemInterface& i) {
    return priority(i, *asIPv4(i.addresses.front()));
}

// Rows differ in few properties so that the weights can be read off. On otherwise like interfaces,
// 192.168.x.x scores 100 above 10.x.x.x (2400 against 2300), a wireless name costs 300 (2000
// against 2300) and a tunnel name costs 1000 (1300 against 2300). The two "Ethernet" rows differ
// only in hardware address, which alone costs 1000.
TEST(InterfaceScore, Table) {
    struct Case {
        SystemInterface iface;
        int expected;
    } cases[] = {
        {Iface(4, "en0", {"192.168.1.20"}), 2400},
        {Iface(9, "utun3", {"10.8.0.2"}, true, false), 800},
        {Iface(9, "utun3", {"10.8.0.2"}, true, true), 1300},
        {Iface(5, "en1", {"10.0.0.5"}), 2300},
        {Iface(6, "wlan0", {"10.0.0.5"}), 2000},
        {Iface(7, "en2", {"172.16.0.5"}, false, false), 1300},
        {Iface(8, "Ethernet", {"192.168.0.9"}, true, true, "02:00:4c:4f:4f:50"), 1400},
        {Iface(8, "Ethernet", {"192.168.0.9"}, true, true, "3c:22:fb:01:02:03"), 2400},
        {Iface(8, "以太网", {"192.168.0.9"}, true, true, "00:FF:11:22:33:44"), 1400},
        {Iface(3, "en3", {"203.0.113.5"}), 2300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(score(c.iface), c.expected) << c.iface.name << " " << c.iface.hardwareAddr;
    }
}

// The source is left empty, so these answers rest on the name alone. "lo0" is not virtual by this
// test; loopback is filtered out separately.
TEST(InterfaceScore, VirtualPrefixesIgnoreCase) {
    FakeInterfaceSource src;
    for (auto n : {"tun0", "TAP1", "utun3", "veth12", "docker0", "vmnet8", "vboxnet0", "br-lan",
                   "virbr0", "vnet3", "ipsec0", "wg0", "zt7", "wintun"}) {
        EXPECT_TRUE(isVirtual(src, n)) << n;
    }
    for (auto n : {"en0", "eth0", "wlan0", "lo0", "Ethernet"}) EXPECT_FALSE(isVirtual(src, n)) << n;
}

TEST(PrimaryInterface, WifiBeatsVpnDeviceAndGetsItsGateway) {
    FakeInterfaceSource src;
    // The IPv6 address comes first on en0 and must be passed over for the IPv4 one.
    src.Set({Iface(1, "lo0", {"127.0.0.1"}), Iface(4, "en0", {"fe80::1", "192.168.1.20"}),
             Iface(9, "utun3", {"10.8.0.2"}, true, false)},
            {{"en0", "192.168.1.1"}});
    auto p = GetPrimaryInterface(src);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Interface{4, "192.168.1.20", "en0", "192.168.1.1"}));
}

// The wireless interface is listed first and still loses on score. en1 and en2 score the same, so
// the earlier one wins.
TEST(PrimaryInterface, TiesGoToTheFirstAndWirelessLoses) {
    FakeInterfaceSource src;
    src.Set({Iface(6, "wlan0", {"10.0.0.7"}), Iface(7, "en1", {"10.0.1.7"}),
             Iface(8, "en2", {"10.0.2.7"})});
    auto p = GetPrimaryInterface(src);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, "en1");
}

// A 169.254 address rules en0 out as primary even though the only alternative is a tunnel, yet the
// list of physical interfaces keeps it.
TEST(PrimaryInterface, LinkLocalIsNeverPrimaryButCountsAsPhysical) {
    FakeInterfaceSource src;
    src.Set({Iface(4, "en0", {"169.254.10.20"}), Iface(9, "utun3", {"10.8.0.2"})});
    auto p = GetPrimaryInterface(src);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, "utun3");  // only the foreign tunnel qualifies
    auto all = getAllInterfaces(src);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (Interface{4, "169.254.10.20", "en0", ""}));
}

TEST(PrimaryInterface, OwnVpnDeviceIsNeverPrimary) {
    FakeInterfaceSource src;
    // Every physical interface lost its address; only our own device is left.
    src.Set({Iface(4, "en0", {}), Iface(20, "utun777", {"198.18.0.1"})});
    EXPECT_FALSE(GetPrimaryInterface(src));
    // Puts the name back however the test ends, since an ASSERT or a later change must not leave
    // another name set for other tests.
    test::Scoped restoreName([] { SetVpnDeviceName("utun777"); });
    SetVpnDeviceName("tavro0");
    src.Set({Iface(4, "en0", {}), Iface(21, "tavro0", {"198.18.0.1"})});
    EXPECT_FALSE(GetPrimaryInterface(src));
    SetVpnDeviceName("utun777");
    // With the name set back, tavro0 is just a foreign tunnel and may be primary: the exclusion
    // follows the configured name, not the address.
    EXPECT_TRUE(GetPrimaryInterface(src));
}

// No gateway is registered for en0, so the lookup fails. The interface is still returned, since a
// missing gateway does not disqualify it.
TEST(PrimaryInterface, GatewayFailureIsLoggedAndLeavesItEmpty) {
    tavro::test::ScopedLogCapture log;
    FakeInterfaceSource src;
    src.Set({Iface(4, "en0", {"100.64.1.2"})});
    auto p = GetPrimaryInterface(src);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Gateway, "");
    EXPECT_TRUE(log->Contains(
        "[network] 获取网关失败: device=en0, error=gateway not found for device en0"));
}

TEST(PrimaryInterface, MappedAddressesCountAsIPv4AndListingFailureGivesNothing) {
    FakeInterfaceSource src;
    src.Set({Iface(4, "en0", {"::ffff:192.168.3.4"})});
    auto p = GetPrimaryInterface(src);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->IP, "192.168.3.4");
    src.failList = true;
    EXPECT_FALSE(GetPrimaryInterface(src));
    EXPECT_TRUE(getAllInterfaces(src).empty());
}

// One entry per interface, carrying its first IPv4 address: eth0 appears once with 10.1.0.2. eth1
// has no address and is left out.
TEST(AllInterfaces, SkipsVirtualAndLoopbackKeepsSystemOrder) {
    FakeInterfaceSource src;
    src.Set({Iface(1, "lo", {"127.0.0.1"}), Iface(2, "eth0", {"10.1.0.2", "10.1.0.3"}),
             Iface(3, "docker0", {"172.17.0.1"}), Iface(4, "wlan0", {"192.168.5.5"}),
             Iface(5, "eth1", {})});
    auto all = getAllInterfaces(src);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (Interface{2, "10.1.0.2", "eth0", ""}));
    EXPECT_EQ(all[1], (Interface{4, "192.168.5.5", "wlan0", ""}));
}

TEST(DirectDial, GlobalUnicastTable) {
    struct Case {
        const char* addr;
        bool global;
    } cases[] = {{"203.0.113.10", true},  {"8.8.8.8", true},          {"100.64.0.1", true},
                 {"10.1.2.3", false},     {"172.16.0.1", false},      {"172.32.0.1", true},
                 {"192.168.1.1", false},  {"127.0.0.1", false},       {"169.254.1.1", false},
                 {"224.0.0.1", false},    {"255.255.255.255", false}, {"0.0.0.0", false},
                 {"2001:db8::1", true},   {"fd00::1", false},         {"fe80::1", false},
                 {"::1", false},          {"ff02::1", false},         {"::ffff:10.0.0.1", false},
                 {"::ffff:8.8.8.8", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(isGlobalUnicast(boost::asio::ip::make_address(c.addr)), c.global) << c.addr;
    }
}

// Brackets are stripped from an IPv6 host and an empty host is accepted. Without brackets the last
// colon of an IPv6 address cannot be told from the port separator, so that form is refused.
TEST(DirectDial, SplitHostPort) {
    auto a = splitHostPort("example.com:443");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, "example.com");
    EXPECT_EQ(a->second, "443");
    auto b = splitHostPort("[2001:db8::1]:80");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, "2001:db8::1");
    auto c = splitHostPort(":0");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, "");
    EXPECT_FALSE(splitHostPort("example.com"));
    EXPECT_FALSE(splitHostPort("2001:db8::1:80"));
}

TEST(DirectDial, DefaultsFollowThePrimaryCallbackAndIgnoreNone) {
    FakeInterfaceSource src;
    src.Set({});
    Watcher watcher(src);
    // Starts from a known unbound state, since an earlier test in the process may have left an
    // interface set.
    SetDirectDialInterface(0, "");
    InitDirectDial(watcher, src);  // no primary at start: nothing bound
    EXPECT_EQ(DirectDialIndex(), 0);
    EXPECT_EQ(DirectDialMark(), 30u);
    watcher.Poll();  // still none: no callback
    watcher.WaitCallbacks();
    EXPECT_EQ(DirectDialIndex(), 0);
    src.Set({Iface(7, "en0", {"192.168.1.2"})});
    watcher.Poll();
    // Callbacks may still be running when `Poll` returns, so the binding is read only after they
    // have finished.
    watcher.WaitCallbacks();
    EXPECT_EQ(DirectDialIndex(), 7);
    EXPECT_EQ(DirectDialName(), "en0");
    SetDirectDialInterface(0, "");
}

TEST(LocalNetworkSource, RangeEdgesAndMappedAddresses) {
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.168.0.1", true},
        {"192.167.255.255", false},
        {"192.169.0.0", false},
        {"169.254.1.1", true},
        {"169.255.0.1", false},
        {"100.64.0.1", false},
        {"203.0.113.7", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"::1", true},
        {"::", false},
        {"fc00::1", true},
        {"fdff:ffff::1", true},
        {"fbff::1", false},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.2", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:203.0.113.7", false},
        {"64:ff9b::c0a8:0101", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLocalNetworkSource(boost::asio::ip::make_address(c.address)), c.local)
            << c.address;
    }
}

}  // namespace
}  // namespace tavro::net
