// The macOS network repair through the fake runner: the exact programs and arguments, a hostile
// service name kept as one argument, and the outcome taken from the last step.
#include "net/network_repair_darwin.hpp"

#include <gtest/gtest.h>

namespace tavro::net {
namespace {

TEST(DarwinRepair, RunsEachStepAsAProgramWithItsArguments) {
    platform::FakeCommandRunner runner;
    // A shell would end the quoted name at the first quote and run the rest as commands. As a
    // single argument it is just an odd name.
    const std::string hostile = "Wi-Fi\"; rm -rf / ; echo \"";
    // The reply has a header, a service, a blank line and a second service, so just two services
    // should be repaired.
    runner.Expect("networksetup -listallnetworkservices",
                  platform::CommandResult{0, "An asterisk (*) denotes that a network service is disabled.\n"
                                             "Wi-Fi\n\n" + hostile + "\n"});
    int pauses = 0;
    // The pause is passed in, so the test counts the waits instead of spending 4 x 500 ms = 2 s on
    // them.
    ASSERT_TRUE(RepairDarwinNetwork(runner, [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d.count(), 500);
        ++pauses;
    }));
    // Ten commands in a fixed order: two at the start, three for each of the two services, two at
    // the end. Each service must go off before it comes on, or it would be left disabled.
    std::vector<std::vector<std::string>> want = {
        {"route", "-n", "flush"},
        {"networksetup", "-listallnetworkservices"},
        {"networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
        {"networksetup", "-setnetworkserviceenabled", "Wi-Fi", "off"},
        {"networksetup", "-setnetworkserviceenabled", "Wi-Fi", "on"},
        {"networksetup", "-setdnsservers", hostile, "Empty"},
        {"networksetup", "-setnetworkserviceenabled", hostile, "off"},
        {"networksetup", "-setnetworkserviceenabled", hostile, "on"},
        {"dscacheutil", "-flushcache"},
        {"killall", "-HUP", "mDNSResponder"},
    };
    std::vector<std::vector<std::string>> got;
    // Arguments are compared as separate elements. Joined into one string, a name split at its
    // spaces would look the same as a whole one.
    for (const auto& c : runner.Calls()) {
        std::vector<std::string> v{c.program};
        v.insert(v.end(), c.args.begin(), c.args.end());
        got.push_back(v);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(pauses, 4);
}

TEST(DarwinRepair, TheLastStepDecidesAndAStepThatCannotRunFails) {
    {
        platform::FakeCommandRunner runner;
        // The program ran but exited with 1, and as the last step that fails the repair.
        runner.Expect("killall", platform::CommandResult{1, "No matching processes"});
        EXPECT_FALSE(RepairDarwinNetwork(runner, [](auto) {}));
    }
    {
        platform::FakeCommandRunner runner;
        // Here the program could not be started at all, which ends the repair even though this is
        // not the last step.
        runner.Expect("networksetup -listallnetworkservices", fail("no such program"));
        auto r = RepairDarwinNetwork(runner, [](auto) {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "networksetup could not run: no such program");
    }
    // A failing step in the middle does not stop the repair; only the last one's status counts.
    platform::FakeCommandRunner runner;
    runner.Expect("route -n flush", platform::CommandResult{1, "not permitted"});
    EXPECT_TRUE(RepairDarwinNetwork(runner, [](auto) {}));
}

TEST(DarwinRepair, ServiceList) {
    // Four lines give two names: the first line is dropped as the header, the carriage return is
    // stripped and the blank line is skipped.
    EXPECT_EQ(ParseNetworkServices("header\nWi-Fi\r\n\nUSB LAN\n"),
              (std::vector<std::string>{"Wi-Fi", "USB LAN"}));
    EXPECT_TRUE(ParseNetworkServices("").empty());
    EXPECT_TRUE(ParseNetworkServices("header only").empty());
}

}  // namespace
}  // namespace tavro::net
