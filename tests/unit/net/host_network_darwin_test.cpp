// The macOS host-network side through the fake command runner, answered with the output the
// real tools print: the exact commands (program, arguments, standard input) of each transition,
// what is backed up, the repair after a crash, and values that try to reach a shell or break
// out of an scutil line.
#include "net/host_network_darwin.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/resolv_conf.hpp"
#include "support/test_util.hpp"
#include "unit/net/map_store.hpp"

namespace tavro::net {
namespace {

namespace fs = std::filesystem;
using platform::CommandResult;
using platform::FakeCommandRunner;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Appears inside the scutil keys of the service, so it must look like a real identifier; the tests
// below show that "bad id" and "x|quit" are refused.
const std::string kID = "8F4E0C5A-1B2C-4D3E-9F00-0123456789AB";
const std::string kUserResolv = "nameserver 192.168.1.1\n";

// Recorded from the tools on a Wi-Fi network whose DNS comes from DHCP.
const std::string kGlobalIPv4 =
    "<dictionary> {\n"
    "  PrimaryInterface : en0\n"
    "  PrimaryService : " + kID + "\n"
    "  Router : 192.168.1.1\n"
    "}\n";
// What scutil shows for the State key. The Setup key answers "No such key", so this is the
// dictionary that ends up in the DNS backup.
const std::string kStateDNS =
    "<dictionary> {\n"
    "  DomainName : lan\n"
    "  ServerAddresses : <array> {\n"
    "    0 : 192.168.1.1\n"
    "  }\n"
    "}\n";
// The interface line names the device that Rig::set() passes, which makes the route check succeed.
// A test that wants the check to fail answers with another route.
const std::string kRouteGet =
    "   route to: 8.8.8.8\n"
    "destination: 8.0.0.0\n"
    "       mask: 248.0.0.0\n"
    "    gateway: 198.18.0.1\n"
    "  interface: utun777\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

// The disabled service carries (*) in place of a number and still has to be found by its device.
// en10 is listed so that a search for en1 can be shown not to match it.
std::string serviceOrder(const std::string& wifiName) {
    return "An asterisk (*) denotes that a network service is disabled.\n"
           "(1) " + wifiName + "\n"
           "(Hardware Port: Wi-Fi, Device: en0)\n"
           "\n"
           "(2) USB 10/100/1000 LAN\n"
           "(Hardware Port: USB 10/100/1000 LAN, Device: en10)\n"
           "\n"
           "(*) Thunderbolt Bridge\n"
           "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n";
}

// A call as one line: the command, then its standard input with "|" for each line end.
std::string render(const FakeCommandRunner::Call& c) {
    std::string s = c.Line();
    if (!c.input.empty()) {
        // Added only when there is input, so a plain command compares equal to its bare command
        // line.
        s += " <<< ";
        for (char ch : c.input) s += ch == '\n' ? '|' : ch;
    }
    return s;
}

// The state that the fake machine reports. Rig's responder and its primary callback read it at the
// time of each call, so a test may change a field after the Rig is built and the next command sees
// the new value.
struct Mac {
    std::string serviceName = "Wi-Fi";
    std::string globalIPv4 = kGlobalIPv4;
    // This sentence means that no manual servers are set. The backup records it as "Empty", the
    // word networksetup takes to clear them.
    std::string dnsServers = "There aren't any DNS Servers set on Wi-Fi.\n";
    // Resetting it stands for a default route that has gone, which makes recovery add one from the
    // backup.
    std::optional<Interface> primary =
        Interface{.Index = 4, .IP = "192.168.1.20", .Name = "en0", .Gateway = "192.168.1.1"};
};

// One fake Mac with its own directory, store and command runner, plus the host object under test.
// The lambdas in settings and the responder capture this, so a Rig must stay where it was built
// and not be copied or moved. host comes after what it works on and is therefore destroyed before
// it.
struct Rig {
    test::TempDir dir;
    MapStore store;
    FakeCommandRunner runner;
    Mac mac;
    DarwinHostNetworkSettings settings{.resolvConfPath = dir.str() + "/resolv.conf",
                                       .runDir = dir.str() + "/run",
                                       .primary = [this] { return mac.primary; },
                                       .sleep = [](std::chrono::milliseconds) {}};
    std::optional<DarwinHostNetwork> host;

    Rig() {
        std::ofstream(settings.resolvConfPath) << kUserResolv;
        // The fallback for commands that no Expect covers; a test's own Expect takes precedence
        // over it.
        runner.SetResponder([this](const FakeCommandRunner::Call& c) -> Result<CommandResult> {
            const std::string line = c.Line();
            if (c.program == "scutil") {
                // Has to come first: this query also contains "show State:/" and would otherwise
                // get the DNS dictionary from the check two lines down.
                if (c.input.starts_with("show State:/Network/Global/IPv4")) return CommandResult{0, mac.globalIPv4};
                if (c.input.find("show Setup:/") != std::string::npos) return CommandResult{0, "  No such key\n"};
                if (c.input.find("show State:/") != std::string::npos) return CommandResult{0, kStateDNS};
                // Scripts that set or remove keys print nothing when they succeed, so an empty
                // result with status 0 stands for success. The last return does the same for
                // route, ifconfig and -setdnsservers.
                return CommandResult{};
            }
            if (line == "networksetup -listnetworkserviceorder") return CommandResult{0, serviceOrder(mac.serviceName)};
            if (line.starts_with("networksetup -getdnsservers")) return CommandResult{0, mac.dnsServers};
            if (line.starts_with("route -n get")) return CommandResult{0, kRouteGet};
            return CommandResult{};
        });
        // Built after the file and the responder are in place, so whatever the host reads or runs
        // finds an answer.
        host.emplace(runner, store, settings);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& c : runner.Calls()) out.push_back(render(c));
        return out;
    }
    // The calls since the last look.
    std::vector<std::string> take() {
        // seen_ marks how far the history has been read. Calling take() and ignoring the result
        // discards the calls so far, while calls() still returns the whole history.
        auto all = calls();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    std::string resolv() const { return test::ReadFile(settings.resolvConfPath); }
    // Only the name is filled in, so the gateway found later in the route backup must come from
    // what the fake machine reports and not from the caller.
    Result<void> set() {
        return host->setSystemDefaultRoute(Interface{.Name = "en0"}, "198.18.0.1", "utun777");
    }
    void remove() { host->removeSystemDefaultRoute(nullptr, "198.18.0.1", "utun777"); }
    // Usable only while a backup is stored, that is between set() and the restore: at() throws if
    // the key is gone.
    DNSBackup dnsBackup() const {
        return *DNSBackup::FromJson(*ParseJson(store.values.at(std::string(kDNSBackupKey))));
    }

  private:
    std::size_t seen_ = 0;
};

const std::vector<std::string> kSetCommands = {
    "ifconfig utun777 inet 198.18.0.1 198.18.0.1 netmask 255.255.255.255 up",
    "route add -net 1.0.0.0/8 198.18.0.1",
    "route add -net 2.0.0.0/7 198.18.0.1",
    "route add -net 4.0.0.0/6 198.18.0.1",
    "route add -net 8.0.0.0/5 198.18.0.1",
    "route add -net 16.0.0.0/4 198.18.0.1",
    "route add -net 32.0.0.0/3 198.18.0.1",
    "route add -net 64.0.0.0/2 198.18.0.1",
    "route add -net 128.0.0.0/1 198.18.0.1",
    "ifconfig utun777 inet6 delete",
    "route add -inet6 -net 2000::/3 ::1 -reject",
    "scutil <<< open|d.init|d.add Addresses * 198.18.0.1|d.add SubnetMasks * 255.255.255.255|"
    "d.add InterfaceName utun777|d.add OverridePrimary # 1|"
    "set State:/Network/service/core/utun777/IPv4|close|",
    "route -n get 8.8.8.8",
    "route -n get 1.1.1.1",
    "scutil <<< show State:/Network/Global/IPv4|quit|",
    "networksetup -listnetworkserviceorder",
    "scutil <<< open|show Setup:/Network/Service/" + kID + "/DNS|quit|",
    "scutil <<< open|show State:/Network/Service/" + kID + "/DNS|quit|",
    "networksetup -getdnsservers Wi-Fi",
    "networksetup -setdnsservers Wi-Fi 198.18.0.2",
    "scutil <<< open|d.init|d.add ServerAddresses * 198.18.0.2|set Setup:/Network/Service/" + kID +
        "/DNS|set State:/Network/Service/" + kID + "/DNS|close|",
    "dscacheutil -flushcache",
    "killall -HUP mDNSResponder",
    "killall -HUP mDNSResponderHelper",
};

// Mirrors the route additions one for one, in the same order. The default route is absent because
// the set left it alone.
const std::vector<std::string> kRouteRemoval = {
    "route delete -net 1.0.0.0/8 198.18.0.1",
    "route delete -net 2.0.0.0/7 198.18.0.1",
    "route delete -net 4.0.0.0/6 198.18.0.1",
    "route delete -net 8.0.0.0/5 198.18.0.1",
    "route delete -net 16.0.0.0/4 198.18.0.1",
    "route delete -net 32.0.0.0/3 198.18.0.1",
    "route delete -net 64.0.0.0/2 198.18.0.1",
    "route delete -net 128.0.0.0/1 198.18.0.1",
    "route delete -inet6 -net 2000::/3 ::1",
};

// Runs last in a removal, when the routes through the device are gone and DNS has been put back.
const std::vector<std::string> kDeviceRemoval = {
    "scutil <<< open|remove State:/Network/service/core/utun777/IPv4|"
    "remove State:/Network/service/core/utun777/DNS|close|",
    "ifconfig utun777 down",
};

// Joins the groups in the order given, so comparing with the result also pins the order between
// groups.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Follows a DNS change in both directions; without it, cached answers from the earlier servers
// could outlive the switch.
const std::vector<std::string> kFlush = {"dscacheutil -flushcache", "killall -HUP mDNSResponder",
                                         "killall -HUP mDNSResponderHelper"};

TEST(DarwinHostNetwork, OnAndOffRunExactlyTheseCommands) {
    Rig rig;
    ASSERT_TRUE(rig.set());
    // A comparison of whole lists: an extra, lost or reordered command fails the test.
    EXPECT_EQ(rig.take(), kSetCommands);
    EXPECT_EQ(rig.resolv(), OurResolvConf("198.18.0.2"));
    auto route = RouteBackup::FromJson(*ParseJson(rig.store.values.at(std::string(kRouteBackupKey))));
    EXPECT_EQ(route->DefaultGateway, "192.168.1.1");
    DNSBackup dns = rig.dnsBackup();
    EXPECT_EQ(dns.OriginalDNSServers, "Empty");
    EXPECT_EQ(dns.NetworkServiceName, "Wi-Fi");
    EXPECT_EQ(dns.ServiceUUID, kID);
    EXPECT_EQ(dns.InterfaceName, "en0");
    EXPECT_EQ(dns.ConfiguredDNS, "198.18.0.2");
    EXPECT_EQ(dns.OriginalResolvConf, kUserResolv);
    // The opening line of the scutil output is dropped, while the indentation and the closing
    // brace are kept.
    EXPECT_EQ(dns.OriginalDNSConfig,
              "  DomainName : lan\n  ServerAddresses : <array> {\n    0 : 192.168.1.1\n  }\n}");
    // A second backup lives in a file next to the store. The removal has to clear both, or the
    // next start would find something to repair.
    EXPECT_TRUE(fs::exists(rig.settings.runDir + "/" + std::string(kHostBackupFile)));

    // Off: the primary interface still has its gateway, so no default route is re-added; the
    // service's DNS goes back to DHCP.
    rig.remove();
    EXPECT_EQ(rig.take(), concat({kRouteRemoval, {"networksetup -setdnsservers Wi-Fi Empty"}, kFlush,
                                  kDeviceRemoval}));
    EXPECT_EQ(rig.resolv(), kUserResolv);
    EXPECT_TRUE(rig.store.values.empty());
    EXPECT_FALSE(fs::exists(rig.settings.runDir + "/" + std::string(kHostBackupFile)));
}

// A crash is a set() with no removal after it. A new host over the same store and directory must
// then undo everything from the backups alone.
TEST(DarwinHostNetwork, TheStartAfterACrashPutsEverythingBack) {
    struct Case {
        std::string name;
        std::function<void(Rig&)> before;  // what happens between the crash and the new start
        std::vector<std::string> expected;
    } cases[] = {
        {"gateway still there", [](Rig&) {},
         concat({kRouteRemoval, {"networksetup -setdnsservers Wi-Fi Empty"}, kFlush, kDeviceRemoval})},
        // The default route went with the crash: it comes back from the backup.
        {"gateway gone", [](Rig& r) { r.mac.primary.reset(); },
         concat({kRouteRemoval, {"route add default 192.168.1.1", "networksetup -setdnsservers Wi-Fi Empty"},
                 kFlush, kDeviceRemoval})},
        // Only the store survived (the run directory is emptied at boot).
        {"file gone",
         [](Rig& r) { fs::remove(r.settings.runDir + "/" + std::string(kHostBackupFile)); },
         concat({kRouteRemoval, {"networksetup -setdnsservers Wi-Fi Empty"}, kFlush, kDeviceRemoval})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.set());
        // Drops the commands of the set, so that the comparison below sees those of the recovery
        // only.
        rig.take();
        c.before(rig);
        // emplace destroys the old host before it builds the new one. Neither step may run a
        // command or clean up, because the expected list holds the recovery's commands alone.
        rig.host.emplace(rig.runner, rig.store, rig.settings);  // the new process
        EXPECT_TRUE(rig.host->RecoverAfterCrash());
        EXPECT_EQ(rig.take(), c.expected);
        EXPECT_EQ(rig.resolv(), kUserResolv);
        EXPECT_TRUE(rig.store.values.empty());
        // The first recovery used up the backups, so a second one reports that there was nothing
        // to do and runs no command.
        EXPECT_FALSE(rig.host->RecoverAfterCrash());
        EXPECT_TRUE(rig.take().empty());
    }
}

// Restoring tries networksetup with the service name first and falls back to writing the saved
// dictionary through scutil with the service identifier. Each case spoils part of the stored
// backup or the tool's answer and checks which of the two was used.
TEST(DarwinHostNetwork, StoredDnsComesBackByTheBestMeansLeft) {
    // The saved dictionary from kStateDNS turned back into a script: a plain value becomes one
    // d.add line, an array a line with * before its elements. It is written to both the Setup and
    // the State key.
    const std::string scutilRestore = "scutil <<< open|d.init|d.add DomainName lan|"
                                      "d.add ServerAddresses * 192.168.1.1|set Setup:/Network/Service/" +
                                      kID + "/DNS|set State:/Network/Service/" + kID + "/DNS|close|";
    struct Case {
        std::string name;
        std::function<void(DNSBackup&)> edit;  // the stored backup, as the crashed run left it
        std::string networksetupAnswer;        // to -setdnsservers
        // Entries in present must equal a whole rendered call. Entries in absent are fragments
        // that may not occur inside any call.
        std::vector<std::string> present;
        std::vector<std::string> absent;
        // True where DNS could not be put back although a means was recorded, so the backup stays
        // for a later attempt.
        bool backupKept = false;
    } cases[] = {
        {"two manual servers, in their order", [](DNSBackup& b) { b.OriginalDNSServers = "9.9.9.9\n1.1.1.1"; },
         "", {"networksetup -setdnsservers Wi-Fi 9.9.9.9 1.1.1.1"}, {scutilRestore}},
        // networksetup answers some failures with status 0.
        {"networksetup refuses", [](DNSBackup&) {},
         "** Error: The parameters were not valid.\n",
         {"networksetup -setdnsservers Wi-Fi Empty", scutilRestore}, {}},
        {"a server that is no address", [](DNSBackup& b) { b.OriginalDNSServers = "9.9.9.9 `id`"; },
         "", {scutilRestore}, {"networksetup -setdnsservers Wi-Fi 9.9.9.9 `id`"}},
        // A dictionary line that would end the script early is left out; the rest goes back.
        {"a dictionary that tries to end the script",
         [](DNSBackup& b) { b.OriginalDNSConfig += "\n  SearchDomains : <array> {\n    0 : lan quit\n  }\n"
                                                   "  DomainName : x\"\n  Evil : a b\n"; },
         "** Error\n", {scutilRestore}, {"Evil", "SearchDomains", "x\""}},
        {"no service name, no identifier", [](DNSBackup& b) { b.NetworkServiceName.clear(); b.ServiceUUID.clear(); },
         "", {}, {"networksetup -setdnsservers", "set Setup:"}},
        {"both means fail", [](DNSBackup& b) { b.ServiceUUID = "bad id"; },
         "** Error\n", {"networksetup -setdnsservers Wi-Fi Empty"}, {"set Setup:"}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.set());
        rig.take();
        DNSBackup b = rig.dnsBackup();
        c.edit(b);
        // The edit goes into the store alone, so the expected calls also show that the DNS backup
        // is read from there.
        rig.store.values[std::string(kDNSBackupKey)] = Dump(b.ToJson());
        // With no answer given, the responder reports success with empty output. The failing
        // answers use status 0 too, so the text of the output is what marks the failure.
        if (!c.networksetupAnswer.empty()) {
            rig.runner.Expect("networksetup -setdnsservers", CommandResult{0, c.networksetupAnswer});
        }
        rig.host.emplace(rig.runner, rig.store, rig.settings);
        // True even when DNS itself could not be restored: routes, device and resolv.conf are
        // still put back.
        EXPECT_TRUE(rig.host->RecoverAfterCrash());
        auto calls = rig.take();
        for (const auto& p : c.present) EXPECT_THAT(calls, Contains(p));
        for (const auto& a : c.absent) {
            for (const auto& call : calls) EXPECT_THAT(call, Not(HasSubstr(a)));
        }
        EXPECT_EQ(rig.resolv(), kUserResolv);
        // Only the last case keeps it: networksetup reports an error and "bad id" cannot be used
        // in a scutil key. With neither a name nor an identifier there is nothing to retry with,
        // and the backup is dropped.
        EXPECT_EQ(rig.store.values.contains(std::string(kDNSBackupKey)), c.backupKept);
    }
}

TEST(DarwinHostNetwork, AServiceNameNeverReachesAShellOrAScutilLine) {
    // Any local user may name a network service; this one is built to break out of quotes and
    // end a command.
    const std::string hostile = "Wi-Fi\"; rm -rf / ;";
    Rig rig;
    // Changed before set(), which looks the service name up and stores it in the backup that
    // remove() then uses.
    rig.mac.serviceName = hostile;
    ASSERT_TRUE(rig.set());
    rig.remove();
    // Covers the set and the removal together, since Calls() holds the full history.
    for (const auto& c : rig.runner.Calls()) {
        EXPECT_NE(c.program, "sh");
        EXPECT_NE(c.program, "bash");
        EXPECT_THAT(c.input, Not(HasSubstr("rm -rf")));
        for (const auto& a : c.args) {
            // It travels whole, as one argument of networksetup, and nowhere else.
            if (a.find("rm -rf") != std::string::npos) {
                EXPECT_EQ(c.program, "networksetup");
                EXPECT_EQ(a, hostile);
            }
        }
    }
    // The rendered line shows no quoting because the arguments are merely joined with spaces; the
    // loop above is what proves that the name is a single argument.
    EXPECT_THAT(rig.calls(), Contains("networksetup -setdnsservers " + hostile + " 198.18.0.2"));
    EXPECT_THAT(rig.calls(), Contains("networksetup -setdnsservers " + hostile + " Empty"));

    // The same name stored with a line break (a tampered store): refused, and the DNS comes
    // back through the service identifier instead.
    Rig stored;
    ASSERT_TRUE(stored.set());
    DNSBackup b = stored.dnsBackup();
    b.NetworkServiceName = "Wi-Fi\nrm -rf /";
    stored.store.values[std::string(kDNSBackupKey)] = Dump(b.ToJson());
    // The calls of the set are discarded, leaving only those that worked from the altered backup.
    stored.take();
    stored.remove();
    for (const auto& call : stored.take()) EXPECT_THAT(call, Not(HasSubstr("rm -rf")));

    // A primary service identifier that is not one: no DNS command at all uses it.
    Rig odd;
    // "|quit" would add words to the key in a scutil script. The set still succeeds with its
    // routes, but DNS is left alone: no backup is stored and resolv.conf keeps the user's content.
    odd.mac.globalIPv4 = "<dictionary> {\n  PrimaryInterface : en0\n  PrimaryService : x|quit\n}\n";
    ASSERT_TRUE(odd.set());
    for (const auto& call : odd.calls()) EXPECT_THAT(call, Not(HasSubstr("x|quit")));
    EXPECT_FALSE(odd.store.values.contains(std::string(kDNSBackupKey)));
    EXPECT_EQ(odd.resolv(), kUserResolv);
}

TEST(DarwinHostNetwork, OnlyTheDeviceAddressFailureStopsTheSet) {
    Rig rig;
    // Two different route failures, an existing entry and an unreachable network; the set goes on
    // after both.
    rig.runner.Expect("route add -net 2.0.0.0/7", CommandResult{1, "route: writing to routing socket: File exists\n"});
    rig.runner.Expect("route add -net 4.0.0.0/6", CommandResult{1, "route: writing to routing socket: Network is unreachable\n"});
    rig.runner.Expect("route -n get 8.8.8.8", CommandResult{0, "gateway: 192.168.1.1\n"});
    ASSERT_TRUE(rig.set());
    EXPECT_EQ(rig.take().size(), kSetCommands.size() - 1) << "no second route get after a failed check";

    Rig broken;
    // The short text matches the very first command, the one that gives the device its address.
    // Without that address the routes would have no gateway to point at, so the set ends after one
    // call.
    broken.runner.Expect("ifconfig", CommandResult{1, "ifconfig: interface utun777 does not exist\n"});
    auto r = broken.set();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("failed to configure interface"));
    EXPECT_EQ(broken.take().size(), 1u);
    EXPECT_TRUE(broken.store.values.empty()) << "a set that failed leaves nothing to recover";

    Rig invalid;
    // A device name with a space and an address with a trailing command are refused before
    // anything runs, as the empty call list shows.
    EXPECT_FALSE(invalid.host->setSystemDefaultRoute(Interface{}, "198.18.0.1", "utun 7"));
    EXPECT_FALSE(invalid.host->setSystemDefaultRoute(Interface{}, "198.18.0.1;id", "utun777"));
    EXPECT_TRUE(invalid.take().empty());
}

TEST(DarwinToolOutput, Parsers) {
    auto p = ParsePrimaryNetwork(kGlobalIPv4);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->serviceUUID, kID);
    EXPECT_EQ(p->interfaceName, "en0");
    // An interface without a service is not enough, because the DNS keys are built from the
    // service identifier.
    EXPECT_FALSE(ParsePrimaryNetwork("<dictionary> {\n  PrimaryInterface : en0\n}\n"));
    EXPECT_FALSE(ParsePrimaryNetwork(""));

    // The device must match as a whole: "en1" may not find en10, and "en" may not find en0. A
    // service name may itself contain slashes and spaces.
    struct NameCase {
        std::string iface;
        std::string name;  // empty: not found
    } names[] = {{"en0", "Wi-Fi"}, {"en10", "USB 10/100/1000 LAN"}, {"bridge0", "Thunderbolt Bridge"},
                 {"en1", ""}, {"en", ""}};
    for (const auto& c : names) {
        auto n = ParseServiceName(serviceOrder("Wi-Fi"), c.iface);
        EXPECT_EQ(n ? *n : std::string(), c.name) << c.iface;
    }

    // scutil reports an absent key as ordinary text, which has to count as an empty body and not
    // as a dictionary.
    EXPECT_EQ(ParseDictionaryBody("  No such key\n"), "");
    EXPECT_EQ(RenderDictionary(ParseDictionaryBody(kStateDNS)),
              (std::vector<std::string>{"d.add DomainName lan", "d.add ServerAddresses * 192.168.1.1"}));
    // A nested dictionary is left out together with its inner keys, so "A : b" does not leak into
    // the outer level, and reading carries on with DomainName after it.
    EXPECT_EQ(RenderDictionary("  Options : <dictionary> {\n    A : b\n  }\n  DomainName : lan\n}"),
              (std::vector<std::string>{"d.add DomainName lan"}));

    for (const char* ok : {"198.18.0.2", "utun777", "lan", "fe80::1%en0"}) EXPECT_TRUE(IsScutilWord(ok)) << ok;
    // Spaces and line breaks would split a word or end the line, and quotes and backslashes would
    // change how it is read. The characters # and * mark numbers and arrays in d.add, so a value
    // may not bring its own.
    for (const char* bad : {"", "a b", "a\nquit", "x\"", "'", "a\\b", "#1", "*", "tab\t"}) {
        EXPECT_FALSE(IsScutilWord(bad)) << bad;
    }
}

}  // namespace
}  // namespace tavro::net
