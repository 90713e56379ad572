// The Linux host-network side through the fake command runner: which commands run for each
// resolver, what is backed up before anything changes, and what survives bad input. The real
// kernel is exercised by tests/e2e/hostnet_test.py.
#include "net/host_network_linux.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/interface_name.hpp"
#include "net/resolv_conf.hpp"
#include "support/test_util.hpp"
#include "unit/net/map_store.hpp"

namespace tavro::net {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file, so the code under test can read the text as soon as this returns. An existing file is
// truncated, not appended to.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Stands for a resolver file the user wrote: neither the resolved stub nor our own text, so the
// tests can tell by comparison whether it was kept, replaced or restored.
const std::string kUser = "nameserver 10.0.0.1\nsearch lan\n";

// One simulated machine: a temporary directory holds the resolver file, the run directory and the
// /proc/sys/net tree, and the runner answers in place of the real tools. Members are initialised
// in declaration order, so `dir` must stay ahead of `settings`, and `runner`, `store` and
// `settings` ahead of `host`, which is built from them.
struct Rig {
    test::TempDir dir;
    MapStore store;
    platform::FakeCommandRunner runner;
    LinuxHostNetworkSettings settings{.resolvConfPath = dir.str() + "/resolv.conf",
                                      .runDir = dir.str() + "/run",
                                      .procSysNet = dir.str() + "/net"};
    LinuxHostNetwork host{runner, store, settings};
    Interface eth0{.Index = 2, .IP = "10.0.0.2", .Name = "eth0", .Gateway = "10.0.0.1"};

    Rig() {
        // The filter has to exist with a known value before set runs: the tests follow it from 1
        // to 2 and back to 1, and the 1 can only come back from what set recorded.
        writeFile(rpFilter(), "1\n");
        // The device already carries its address; a rule delete finds no rule.
        runner.SetResponder([](const platform::FakeCommandRunner::Call& c) -> Result<platform::CommandResult> {
            const std::string line = c.Line();
            if (line.starts_with("ip -4 -o addr show")) {
                return platform::CommandResult{0, "5: utun777    inet 198.18.0.1/15 scope global utun777\n"};
            }
            // Since every rule delete fails here, each test that expects set or recovery to
            // succeed also shows that a failed delete does not stop the rest of the work.
            if (line.find(" rule del ") != std::string::npos) {
                return platform::CommandResult{2, "RTNETLINK answers: No such file or directory\n"};
            }
            return platform::CommandResult{};
        });
    }
    fs::path rpFilter() const { return dir.path() / "net/ipv4/conf/eth0/rp_filter"; }
    std::string resolv() const { return test::ReadFile(settings.resolvConfPath); }
    Result<void> set() { return host.setSystemDefaultRoute(eth0, "198.18.0.1", "utun777"); }
    // No interface is handed over, so eth0 and its old filter value have to come from the recorded
    // backup.
    void remove() { host.removeSystemDefaultRoute(nullptr, "198.18.0.1", "utun777"); }
};

// Encodes and decodes a record with both parts, one with only a route and an empty one; a missing
// part must come back missing, not as a default-filled one.
TEST(HostBackupRecords, RoundTripAndForeignShapes) {
    HostBackup full;
    full.route = RouteBackup{"10.0.0.1", true, "utun777", "eth0", "1"};
    full.dns = DNSBackup{.OriginalResolvConf = kUser, .ConfiguredDNS = "198.18.0.2",
                         .InterfaceName = "eth0", .Resolver = "file", .Device = "utun777",
                         .ResolvConfKind = "symlink", .ResolvConfTarget = "../run/x"};
    for (const HostBackup& b : {full, HostBackup{.route = full.route, .dns = std::nullopt}, HostBackup{}}) {
        auto back = HostBackup::Decode(b.Encode());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->route, b.route);
        EXPECT_EQ(back->dns, b.dns);
    }
    // The store value keeps the shared key names, in order.
    EXPECT_TRUE(Dump(full.dns->ToJson()).starts_with(R"({"original_resolv_conf":)"));
    EXPECT_TRUE(Dump(full.route->ToJson()).starts_with(R"({"default_gateway":"10.0.0.1","has_backup":true)"));

    // A record written by the other platform reads with the Linux members empty.
    auto darwin = DNSBackup::FromJson(*ParseJson(
        R"({"original_resolv_conf":"x","service_uuid":"U","network_service_name":"Wi-Fi"})"));
    ASSERT_TRUE(darwin);
    EXPECT_EQ(darwin->OriginalResolvConf, "x");
    EXPECT_EQ(darwin->Resolver, "");

    // A missing member is tolerated, as in the record above, but a member of the wrong type fails
    // the whole decode: a number for the route, a string for the flag, a number for the device.
    for (const char* bad : {"", "not json", "[]", R"({"route":5})", R"({"route":{"has_backup":"yes"}})",
                            R"({"dns":{"device":7}})"}) {
        EXPECT_FALSE(HostBackup::Decode(bad)) << bad;
    }
}

// Linux keeps a name in 16 bytes including the terminator, so the 15-digit name passes and the
// 16-digit one fails. Names also become a directory below /proc/sys/net, where a slash or ".."
// would lead to another path.
TEST(InterfaceNames, TheKernelsRules) {
    // The kernel takes a semicolon; with no shell anywhere it is just a character.
    for (const char* ok : {"eth0", "wlp3s0", "utun777", "br-1a2b.100", "a", "123456789012345", "x;y"}) {
        EXPECT_TRUE(IsValidInterfaceName(ok)) << ok;
    }
    for (const char* bad : {"", ".", "..", "1234567890123456", "a b", "a/b", "a:1",
                            "eth0\n", "tab\t"}) {
        EXPECT_FALSE(IsValidInterfaceName(bad)) << bad;
    }
}

TEST(ResolvConfDecisions, StubMarkerAndRestore) {
    struct Case {
        std::string content;
        bool stub, ours;
    } cases[] = {
        {"nameserver 127.0.0.53\noptions edns0 trust-ad\n", true, false},
        {"# comment\n  nameserver   127.0.0.53  \n", true, false},
        {"nameserver 127.0.0.530\n", false, false},
        {"nameserver 8.8.8.8\n", false, false},
        {"", false, false},
        {OurResolvConf("198.18.0.2"), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UsesResolvedStub(c.content), c.stub) << c.content;
        EXPECT_EQ(IsOurResolvConf(c.content), c.ours) << c.content;
    }
    ResolvConfState ours{std::string(kResolvConfRegular), "", OurResolvConf("198.18.0.2")};
    ResolvConfState theirs{std::string(kResolvConfRegular), "", kUser};
    // Only a file that is still ours may be touched. With a backup it gets the old content,
    // without one it is emptied; a file someone else has since written, or one that is gone, is
    // left as it is.
    EXPECT_EQ(DecideResolvConfRestore(ours, true), ResolvConfRestore::Backup);
    EXPECT_EQ(DecideResolvConfRestore(ours, false), ResolvConfRestore::Empty);
    EXPECT_EQ(DecideResolvConfRestore(theirs, true), ResolvConfRestore::LeaveAlone);
    EXPECT_EQ(DecideResolvConfRestore(ResolvConfState{std::string(kResolvConfAbsent), "", ""}, true),
              ResolvConfRestore::LeaveAlone);
}

// Packets without mark 30 are sent to table 7777, whose default route is the tunnel, while marked
// ones skip the rule and keep using the normal routes. Both address families need the route and
// the rule, or one of them would bypass the tunnel.
TEST(LinuxHostNetwork, ResolvedStubGetsLinkDnsAndFileStaysUntouched) {
    Rig rig;
    writeFile(rig.settings.resolvConfPath, "nameserver 127.0.0.53\n");
    ASSERT_TRUE(rig.set());
    auto lines = rig.runner.Lines();
    EXPECT_THAT(lines, Contains("ip -4 route replace default dev utun777 table 7777"));
    EXPECT_THAT(lines, Contains("ip -6 route replace default dev utun777 table 7777"));
    EXPECT_THAT(lines, Contains("ip -4 rule add not fwmark 30 lookup 7777 pref 1000"));
    EXPECT_THAT(lines, Contains("ip -6 rule add not fwmark 30 lookup 7777 pref 1000"));
    EXPECT_THAT(lines, Contains("resolvectl dns utun777 198.18.0.2"));
    EXPECT_THAT(lines, Contains("resolvectl domain utun777 ~."));
    EXPECT_THAT(lines, Contains("resolvectl default-route utun777 yes"));
    EXPECT_EQ(rig.resolv(), "nameserver 127.0.0.53\n");
    // In loose mode, 2, the kernel accepts a packet if its source is reachable through any
    // interface. The strict 1 also demands that the route back leaves through the interface the
    // packet came in on.
    EXPECT_EQ(test::ReadFile(rig.rpFilter()), "2\n");
    auto dns = DNSBackup::FromJson(*ParseJson(rig.store.values.at(std::string(kDNSBackupKey))));
    EXPECT_EQ(dns->Resolver, "resolved");
    auto route = RouteBackup::FromJson(*ParseJson(rig.store.values.at(std::string(kRouteBackupKey))));
    EXPECT_EQ(route->DefaultGateway, "10.0.0.1");
    EXPECT_EQ(route->RpFilter, "1");

    rig.remove();
    EXPECT_THAT(rig.runner.Lines(), Contains("resolvectl revert utun777"));
    EXPECT_EQ(test::ReadFile(rig.rpFilter()), "1\n");
    // Both copies of the backup, in the store and in the run directory, have to go, since a
    // leftover would make a later recovery believe the VPN was still up.
    EXPECT_TRUE(rig.store.values.empty());
    EXPECT_FALSE(fs::exists(rig.settings.runDir + "/" + std::string(kHostBackupFile)));
}

TEST(LinuxHostNetwork, RefusedResolvedFallsBackToTheFile) {
    Rig rig;
    writeFile(rig.settings.resolvConfPath, "nameserver 127.0.0.53\n");
    // Fails just one of the resolvectl steps. Whatever the others set on the link must be reverted
    // before the resolver file takes over.
    rig.runner.Expect("resolvectl domain", platform::CommandResult{1, "Failed to set domain\n"});
    ASSERT_TRUE(rig.set());
    EXPECT_THAT(rig.runner.Lines(), Contains("resolvectl revert utun777"));
    EXPECT_EQ(rig.resolv(), OurResolvConf("198.18.0.2"));
    rig.remove();
    EXPECT_EQ(rig.resolv(), "nameserver 127.0.0.53\n");
}

// The first block fails the address check, which must happen before any change. The second fails
// the IPv6 route and the IPv4 rule, and set still succeeds and installs the resolver.
TEST(LinuxHostNetwork, OnlyTheDeviceAddressFailsTheSet) {
    {
        Rig rig;
        writeFile(rig.settings.resolvConfPath, kUser);
        rig.runner.Expect("ip -4 -o addr show", platform::CommandResult{1, "Device \"utun777\" does not exist.\n"});
        auto r = rig.set();
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, ::testing::StartsWith("failed to configure interface: "));
        EXPECT_EQ(rig.resolv(), kUser);
        EXPECT_TRUE(rig.store.values.empty()) << "nothing changed, nothing to restore";
    }
    {
        Rig rig;
        writeFile(rig.settings.resolvConfPath, kUser);
        rig.runner.Expect("ip -6 route replace", platform::CommandResult{2, "RTNETLINK answers: Permission denied\n"});
        rig.runner.Expect("ip -4 rule add", platform::CommandResult{2, "error\n"});
        ASSERT_TRUE(rig.set());
        EXPECT_THAT(rig.runner.Lines(), Not(Contains("ip -6 rule add not fwmark 30 lookup 7777 pref 1000")))
            << "no rule into a table without its route";
        EXPECT_EQ(rig.resolv(), OurResolvConf("198.18.0.2"));
    }
}

TEST(LinuxHostNetwork, NamesThatCouldReachAToolAreRefused) {
    Rig rig;
    writeFile(rig.settings.resolvConfPath, kUser);
    EXPECT_FALSE(rig.host.setSystemDefaultRoute(rig.eth0, "198.18.0.1", "utun777 ; reboot"));
    EXPECT_FALSE(rig.host.setSystemDefaultRoute(rig.eth0, "198.18.0.1\nx", "utun777"));
    EXPECT_TRUE(rig.runner.Calls().empty());

    // A stored backup is untrusted too: an interface name or filter value out of the kernel's
    // rules is not used.
    rig.store.values[std::string(kRouteBackupKey)] =
        R"({"default_gateway":"","has_backup":true,"device":"x","interface":"../../../etc","rp_filter":"1"})";
    // The stored name resolves to exactly this file: from net/ipv4/conf, three steps up reach the
    // temporary directory, then etc/rp_filter. Using the name would overwrite "keep" with "1".
    writeFile(rig.dir.path() / "etc/rp_filter", "keep\n");
    rig.remove();
    EXPECT_EQ(test::ReadFile(rig.dir.path() / "etc/rp_filter"), "keep\n");
    // The rejected record is dropped as well, so it is not met again at the next start.
    EXPECT_TRUE(rig.store.values.empty());
}

TEST(LinuxHostNetwork, ABackupLeftByACrashIsRestoredNotReplaced) {
    Rig rig;
    writeFile(rig.settings.resolvConfPath, kUser);
    ASSERT_TRUE(rig.set());
    // A crash: the process is gone, resolver and backup stay. A new set must back up the user's
    // file, not ours.
    LinuxHostNetwork next(rig.runner, rig.store, rig.settings);
    ASSERT_TRUE(next.setSystemDefaultRoute(rig.eth0, "198.18.0.1", "utun777"));
    EXPECT_EQ(rig.resolv(), OurResolvConf("198.18.0.2"));
    next.removeSystemDefaultRoute(nullptr, "198.18.0.1", "utun777");
    EXPECT_EQ(rig.resolv(), kUser);
    // At the second set the filter already stood at 2. Recording that value would have lost the 1,
    // so the old backup must be applied before a new one is taken.
    EXPECT_EQ(test::ReadFile(rig.rpFilter()), "1\n");
}

// Walks recovery through three states: no backup at all, a backup only in the file, and a store
// whose resolver record cannot be parsed.
TEST(LinuxHostNetwork, RecoveryUsesTheStoreOrTheFileAndIgnoresGarbage) {
    Rig rig;
    writeFile(rig.settings.resolvConfPath, kUser);
    EXPECT_FALSE(rig.host.RecoverAfterCrash());
    EXPECT_TRUE(rig.runner.Calls().empty()) << "no backup, no command";

    ASSERT_TRUE(rig.set());
    rig.store.values.clear();  // the store lost its keys: the file copy still knows
    EXPECT_TRUE(rig.host.RecoverAfterCrash());
    EXPECT_EQ(rig.resolv(), kUser);
    EXPECT_THAT(rig.runner.Lines(), Contains("ip -4 rule del not fwmark 30 lookup 7777 pref 1000"));

    ASSERT_TRUE(rig.set());
    rig.store.values[std::string(kDNSBackupKey)] = "{garbage";
    // Removes the second copy too; otherwise recovery could take the resolver backup from there
    // and the unreadable record would not matter.
    fs::remove(rig.settings.runDir + "/" + std::string(kHostBackupFile));
    test::ScopedLogCapture logs;
    EXPECT_TRUE(rig.host.RecoverAfterCrash());  // the route record still says the VPN was up
    EXPECT_TRUE(logs->Contains("Ignoring unreadable backup dns_backup_darwin"));
    // Without a readable resolver backup, our own file is emptied rather than left pointing at a
    // resolver nobody answers.
    EXPECT_EQ(rig.resolv(), "");
    // The previous call used up the records, the unreadable one included, so a repeat finds
    // nothing to do.
    EXPECT_FALSE(rig.host.RecoverAfterCrash());
}

}  // namespace
}  // namespace tavro::net
