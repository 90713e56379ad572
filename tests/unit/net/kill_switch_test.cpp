// The kill switch's rule text and the commands that load and remove it, through the fake
// runner. The Linux block against a real kernel is exercised by tests/e2e/hostnet_test.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/kill_switch_darwin.hpp"
#include "net/kill_switch_linux.hpp"

namespace tavro::net {
namespace {

using platform::CommandResult;
using platform::FakeCommandRunner;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LinuxKillSwitch, RulesetReplacesTheTableAsOneTransaction) {
    const std::string text = LinuxKillSwitchRuleset("utun777");
    // Created, deleted and created whole in one `nft -f`: a table an earlier run left is
    // replaced, never merged with, and absent or present makes no difference.
    EXPECT_TRUE(text.starts_with("table inet tavro_killswitch\n"
                                 "delete table inet tavro_killswitch\n"
                                 "table inet tavro_killswitch {\n"))
        << text;
    // Both hooks drop by default and let the same things through.
    for (const char* hook : {"output", "forward"}) {
        EXPECT_THAT(text, HasSubstr(std::string("type filter hook ") + hook +
                                    " priority filter; policy drop;"));
    }
    struct Case {
        const char* rule;
    } allowed[] = {
        {"oifname \"lo\" accept"},
        {"oifname \"utun777\" accept"},
        {"meta mark 30 accept"},
        {"ct direction reply ct state established accept"},
        {"ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
         "255.255.255.255 } accept"},
        {"ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept"},
    };
    for (const auto& c : allowed) {
        std::string::size_type first = text.find(c.rule);
        ASSERT_NE(first, std::string::npos) << c.rule;
        EXPECT_NE(text.find(c.rule, first + 1), std::string::npos) << "only in one chain: " << c.rule;
    }
    EXPECT_EQ(LinuxKillSwitchRemoval(),
              "table inet tavro_killswitch\ndelete table inet tavro_killswitch\n");
}

TEST(LinuxKillSwitch, EngageAndReleaseFeedNftOnStandardInput) {
    FakeCommandRunner runner;
    LinuxKillSwitch ks(runner);
    ASSERT_TRUE(ks.Engage());
    ks.Release();
    auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Line(), "nft -f -");
    EXPECT_EQ(calls[0].input, LinuxKillSwitchRuleset("utun777"));
    EXPECT_EQ(calls[1].Line(), "nft -f -");
    EXPECT_EQ(calls[1].input, LinuxKillSwitchRemoval());

    // A refused rule set is an error with nft's words; a device name that could break out of
    // its quotes never reaches nft.
    runner.Expect("nft", CommandResult{1, "Error: syntax error\n"});
    auto refused = ks.Engage();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("syntax error"));
    FakeCommandRunner untouched;
    for (const char* bad : {"utun\"777", "a b", "", "x\ny"}) {
        EXPECT_FALSE(LinuxKillSwitch(untouched, bad).Engage()) << bad;
    }
    EXPECT_TRUE(untouched.Calls().empty());

    runner.Expect("nft list table inet tavro_killswitch", CommandResult{1, "No such file"});
    EXPECT_FALSE(ks.InPlace());
    EXPECT_TRUE(ks.InPlace());
}

TEST(DarwinKillSwitch, AnchorRulesAndThePfReference) {
    const std::string rules = DarwinKillSwitchRules("utun777");
    EXPECT_TRUE(rules.starts_with("block drop out all\n")) << rules;
    for (const char* pass : {"pass out quick on lo0 all\n", "pass out quick on utun777 all\n",
                             "pass out quick proto { tcp, udp } user root\n"}) {
        EXPECT_THAT(rules, HasSubstr(pass));
    }

    FakeCommandRunner runner;
    runner.SetResponder([](const FakeCommandRunner::Call& c) -> Result<CommandResult> {
        if (c.Line() == "pfctl -E") {
            return CommandResult{0, "No ALTQ support in kernel\nALTQ related functions disabled\n"
                                    "pf enabled\nToken : 17293822569102704641\n"};
        }
        return CommandResult{};
    });
    DarwinKillSwitch ks(runner);
    ASSERT_TRUE(ks.Engage());
    ASSERT_TRUE(ks.Engage());  // reloads the rules; one reference on pf is enough
    ks.Release();
    ks.Release();  // a second release flushes again and releases no reference
    std::vector<std::string> lines;
    for (const auto& c : runner.Calls()) {
        lines.push_back(c.Line());
        if (c.Line().ends_with(" -f -")) {
            EXPECT_EQ(c.input, rules);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "pfctl -a com.apple/tavro.killswitch -f -",
                         "pfctl -E",
                         "pfctl -a com.apple/tavro.killswitch -f -",
                         "pfctl -a com.apple/tavro.killswitch -F all",
                         "pfctl -X 17293822569102704641",
                         "pfctl -a com.apple/tavro.killswitch -F all",
                     }));
}

TEST(DarwinKillSwitch, FailuresLeaveNoRulesBehind) {
    // pf that cannot be enabled: the rules are flushed again, since they would block nothing.
    FakeCommandRunner runner;
    runner.Expect("pfctl -E", CommandResult{1, "pfctl: /dev/pf: Permission denied\n"});
    DarwinKillSwitch ks(runner);
    auto r = ks.Engage();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("Permission denied"));
    EXPECT_EQ(runner.Lines().back(), "pfctl -a com.apple/tavro.killswitch -F all");

    FakeCommandRunner refusing;
    refusing.Expect("pfctl -a", CommandResult{1, "stdin:3: syntax error\n"});
    ASSERT_FALSE(DarwinKillSwitch(refusing).Engage());
    EXPECT_EQ(refusing.Lines().size(), 1u);

    struct Case {
        const char* output;
        const char* token;
    } cases[] = {
        {"pf enabled\nToken : 42\n", "42"},
        {"Token : 42", "42"},
        {"pf already enabled\n", ""},
        {"Token : \n", ""},
        {"Token : 12ab\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParsePfToken(c.output), c.token) << c.output;
}

}  // namespace
}  // namespace tavro::net
