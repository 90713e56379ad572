/*
 * Checks how a device's gateway is found on macOS and Linux without touching the host's network.
 * The macOS tests feed recorded netstat and ifconfig output through a fake command runner, first
 * to each of three methods and then to the function that tries them in turn: default route, other
 * routes of the device, guess from its own address. The Linux test parses a routing table held in
 * a string. Commands are compared as text, because a device name becomes part of a shell pipeline.
 */
#include "net/gateway.hpp"

#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "unit/net/fake_interface_source.hpp"

namespace tavro::net {
namespace {

using platform::CommandResult;
using platform::FakeCommandRunner;

// These are only the beginnings of command lines. Expect accepts such a leading part, so a test
// can leave out the device name and the rest of the pipeline.
const std::string kDirect = "sh -c netstat -rn -f inet | grep default | grep ";
const std::string kPhysical = "sh -c netstat -rn -f inet | grep ";
const std::string kInferred = "sh -c ifconfig ";

// The check is looser than an address parser: "1a.2.3.4" passes while "a.b.c.d" does not. Four
// non-empty parts between dots are required, which rules out link entries, IPv6 and hardware
// addresses.
TEST(GatewayIP, Validity) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"192.168.1.1", true}, {"10.0.0.1", true},          {"1a.2.3.4", true},
                 {"", false},           {"link#6", false},           {"fe80::1%en0", false},
                 {"192.168.1", false},  {"192.168.1.1.1", false},    {"192..1.1", false},
                 {"a.b.c.d", false},    {"a4:91:b1:2c:3d:4e", false}};
    for (const auto& c : cases) EXPECT_EQ(isValidGatewayIP(c.text), c.valid) << c.text;
}

// Recorded from `netstat -rn -f inet` on a Mac on Wi-Fi, filtered as each pipeline filters it.
TEST(DarwinGateway, DirectMethodReadsTheDefaultRoute) {
    FakeCommandRunner runner;
    runner.Expect(
        kDirect + "en0",
        CommandResult{0, "default            192.168.1.1        UGScg          en0       \n"});
    auto gw = getDirectGatewayForDevice(runner, "en0");
    ASSERT_TRUE(gw);
    EXPECT_EQ(*gw, "192.168.1.1");
    ASSERT_EQ(runner.Calls().size(), 1u);
    EXPECT_EQ(runner.Calls()[0].program, "sh");
    EXPECT_EQ(runner.Calls()[0].args,
              (std::vector<std::string>{"-c", "netstat -rn -f inet | grep default | grep en0"}));
}

TEST(DarwinGateway, DirectMethodFailures) {
    FakeCommandRunner runner;
    runner.Expect(kDirect, CommandResult{1, ""});  // grep found nothing
    EXPECT_EQ(getDirectGatewayForDevice(runner, "en0").error().message, "exit status 1");
    // The line matches "default" but has no second column, which is where the gateway is read
    // from.
    runner.Expect(kDirect, CommandResult{0, "default\n"});
    EXPECT_EQ(getDirectGatewayForDevice(runner, "en0").error().message, "gateway not found");
}

TEST(DarwinGateway, PhysicalMethodSkipsHardwareAddressColumns) {
    FakeCommandRunner runner;
    runner.Expect(
        kPhysical + "en0 | grep -v 'link#'",
        CommandResult{0,
                      "192.168.1.1        a4:91:b1:2c:3d:4e  UHLWIir        en0   1186\n"
                      "\n"
                      "10.20.0.0/16       192.168.1.254      UGSc           en0       \n"
                      "10.30.0.0/16       192.168.1.253      UGSc           en0       \n"});
    auto gw = getPhysicalDeviceGateway(runner, "en0");
    ASSERT_TRUE(gw);
    EXPECT_EQ(*gw, "192.168.1.254");
    // The expectation above covers only the start of the pipeline, so the full command is pinned
    // here.
    EXPECT_EQ(runner.Lines()[0],
              "sh -c netstat -rn -f inet | grep en0 | grep -v 'link#' | grep -E "
              "'^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+' | head -5");
    runner.Expect(kPhysical, CommandResult{0, ""});
    EXPECT_EQ(getPhysicalDeviceGateway(runner, "en0").error().message,
              "no valid gateway found for device");
}

TEST(DarwinGateway, InferredMethodTable) {
    struct Case {
        const char* ifconfig;
        const char* result;  // gateway or error text
        bool ok;
    } cases[] = {
        {"\tinet 10.2.3.4 netmask 0xff000000 broadcast 10.255.255.255\n", "10.2.3.1", true},
        {"\tinet 192.168.7.33 netmask 0xffffff00\n", "192.168.7.1", true},
        {"\tinet 172.40.1.9 netmask 0xffff0000\n", "172.40.1.1", true},
        {"\tinet 100.64.1.2 netmask 0xffc00000\n", "could not infer gateway", false},
        {"", "no IP address found", false},
        {"\tinet\n", "could not parse IP address", false},
    };
    for (const auto& c : cases) {
        FakeCommandRunner runner;
        runner.Expect(kInferred + "en0 | grep 'inet ' | head -1", CommandResult{0, c.ifconfig});
        auto gw = getInferredGatewayForDevice(runner, "en0");
        // Asserted before the next line, which dereferences gw or reads its error according to
        // c.ok.
        ASSERT_EQ(gw.has_value(), c.ok) << c.ifconfig;
        EXPECT_EQ(c.ok ? *gw : gw.error().message, c.result) << c.ifconfig;
    }
}

TEST(DarwinGateway, FallsThroughTheThreeMethods) {
    tavro::test::ScopedLogCapture log;
    testing::FakeInterfaceSource src;
    FakeCommandRunner runner;
    // The direct method fails by exit status and the physical one by empty output; both kinds of
    // failure must lead on to the next method.
    runner.Expect(kDirect, CommandResult{1, ""});
    runner.Expect(kPhysical, CommandResult{0, ""});
    runner.Expect(kInferred, CommandResult{0, "\tinet 10.2.3.4 netmask 0xff000000\n"});
    auto gw = getGatewayForDevice(runner, src, "en5");
    ASSERT_TRUE(gw);
    EXPECT_EQ(*gw, "10.2.3.1");
    EXPECT_EQ(runner.Calls().size(), 3u);
    EXPECT_TRUE(log->Contains("[network] 推断方法获取网关成功: device=en5, gateway=10.2.3.1"));

    // A virtual device skips the physical method; all failing gives the final error.
    FakeCommandRunner runner2;
    // The source still lists no interfaces, so utun3 can be told from en5 by its name alone. The
    // call count of 2 below proves that the physical method was left out.
    runner2.Expect(kDirect, CommandResult{1, ""});
    runner2.Expect(kInferred, CommandResult{0, "\tinet 100.64.1.2 netmask 0xffc00000\n"});
    auto none = getGatewayForDevice(runner2, src, "utun3");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "gateway not found for device utun3");
    ASSERT_EQ(runner2.Calls().size(), 2u);
    EXPECT_TRUE(runner2.Lines()[1].starts_with(kInferred));
}

TEST(DarwinGateway, RefusesNamesThatWouldChangeTheCommand) {
    FakeCommandRunner runner;
    // The name is pasted into the text given to sh -c, so separators, substitutions and spaces
    // would alter the command, and an empty name would leave grep without its pattern. Each method
    // has to refuse before it runs anything.
    for (auto bad : {"en0; rm -rf /", "en0|x", "$(id)", "", "en 0"}) {
        EXPECT_FALSE(getDirectGatewayForDevice(runner, bad)) << bad;
        EXPECT_FALSE(getPhysicalDeviceGateway(runner, bad)) << bad;
        EXPECT_FALSE(getInferredGatewayForDevice(runner, bad)) << bad;
    }
    EXPECT_TRUE(runner.Calls().empty());
}

// Recorded /proc/net/route of a laptop with wired and wireless links up.
constexpr const char* kRouteTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0200000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "eth1\t0000100A\t0000000A\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
    "eth1\t0000140A\t0101000A\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
    "eth2\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";

// Addresses are hexadecimal with the lowest byte first: 0101A8C0 reads C0 A8 01 01, or
// 192.168.1.1. Of eth0's two default routes the one with metric 100 beats 200, giving 10.0.0.2.
// eth1 has no default route, so its gateway comes from the line with flags 0003; the line with
// 0001 lacks the gateway bit and is not used. eth2 has only a directly connected network, and eth9
// is not in the table.
TEST(LinuxGateway, RouteTable) {
    struct Case {
        const char* name;
        const char* gateway;  // empty: none
    } cases[] = {{"wlan0", "192.168.1.1"},
                 {"eth0", "10.0.0.2"},
                 {"eth1", "10.0.1.1"},
                 {"eth2", ""},
                 {"eth9", ""}};
    for (const auto& c : cases) {
        auto gw = gatewayFromRouteTable(kRouteTable, c.name);
        if (*c.gateway) {
            ASSERT_TRUE(gw) << c.name;
            EXPECT_EQ(*gw, c.gateway);
        } else {
            ASSERT_FALSE(gw) << c.name;
            EXPECT_EQ(gw.error().message, std::string("gateway not found for device ") + c.name);
        }
    }
}

}  // namespace
}  // namespace tavro::net
