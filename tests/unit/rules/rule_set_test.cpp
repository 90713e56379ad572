/*
 * Checks that rule text is parsed into an ordered rule set and that queries are answered from it.
 * Most tests feed NewRuleSet a small text plus a fallback target, then compare Match, Decide or
 * Len with the expected answer. The counts rest on four built-in learned rules that stand ahead of
 * the sections, so a text with one accepted section has length 5. The fallback is usually chosen
 * to differ from the section's target, which makes a missed pattern visible. Later tests cover
 * learning from several threads, address text, and the process-wide functions that work on the
 * installed set.
 */
#include "rules/rule_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "rules/rules.hpp"
#include "rules_fixture.hpp"
#include "support/scoped.hpp"

namespace tavro::rules {
namespace {

// The fallback is the answer when no rule matches. The name comes back as ruleType in an
// Explanation, which is why the process-wide test passes "global" instead of the default.
RuleConfig config(Target fallback, std::string name = "test") {
    return RuleConfig{name, "测试", "", fallback};
}

// Target names in a compact form for tables.
std::string T(Target t) {
    // Comparing names instead of enum values makes a failed expectation print readable text.
    return std::string(TargetText(t));
}

// Lines before the first header belong to no section and are dropped. Match alone could not show
// this, because the fallback is also DIRECT, so the length of 4 is the real evidence.
TEST(RuleSetText, NoHeaderGivesOnlyLearnedRulesAndFallback) {
    auto set = NewRuleSet("example.test\n10.0.0.0/8\n", config(Target::Direct));
    EXPECT_EQ(set->Len(), 4u);
    EXPECT_EQ(set->Match("example.test"), Target::Direct);
    EXPECT_EQ(set->Match("10.1.1.1"), Target::Direct);
    EXPECT_EQ(set->Match(""), Target::Direct);
}

// Without a configuration there is no fallback to read, and unmatched or empty queries get PROXY.
// Sections still work as usual.
TEST(RuleSetText, NoConfigurationAnswersProxy) {
    auto set = NewRuleSet("[name=d, rule=DOMAIN, target=DIRECT]\na.test\n", std::nullopt);
    EXPECT_EQ(set->Match("b.test"), Target::Proxy);
    EXPECT_EQ(set->Match(""), Target::Proxy);
    EXPECT_EQ(set->Match("a.test"), Target::Direct);
}

// Target values are trimmed and compared without regard to case, and unknown or empty values mean
// PROXY. With REJECT as fallback, a section lost in the "proxy2" or empty row would answer REJECT
// and fail the row.
TEST(RuleSetText, TargetsFromHeader) {
    struct Case {
        const char* target;
        Target want;
    } cases[] = {{"direct", Target::Direct},  {"DIRECT", Target::Direct},
                 {"Reject", Target::Reject},  {"proxy", Target::Proxy},
                 {"proxy2", Target::Proxy},   {"", Target::Proxy},
                 {" DiReCt ", Target::Direct}};
    for (const auto& c : cases) {
        std::string text = std::string("[name=n, rule=DOMAIN, target=") + c.target + "]\nx.test\n";
        auto set = NewRuleSet(text, config(Target::Reject));
        // With an empty value the header still carries the key, so the section exists.
        EXPECT_EQ(T(set->Match("x.test")), T(c.want)) << "target=" << c.target;
    }
}

// The presence of the key disables a section unless its value is one of the negative words. A bare
// "disable" and an empty "disable=" therefore both drop it, while "FALSE" in capitals keeps it.
TEST(RuleSetText, DisableValues) {
    struct Case {
        const char* attr;
        bool kept;
    } cases[] = {{"", true},
                 {", disable=no", true},
                 {", disable=0", true},
                 {", disable=f", true},
                 {", disable=FALSE", true},
                 {", disable", false},
                 {", disable=yes", false},
                 {", disable=true", false},
                 {", disable=1", false},
                 {", disable=", false}};
    for (const auto& c : cases) {
        std::string text =
            std::string("[name=n, rule=DOMAIN, target=DIRECT") + c.attr + "]\nx.test\n";
        auto set = NewRuleSet(text, config(Target::Proxy));
        EXPECT_EQ(set->Match("x.test"), c.kept ? Target::Direct : Target::Proxy) << c.attr;
        // Match shows only the target, so the length confirms that a disabled section leaves no
        // empty rule behind.
        EXPECT_EQ(set->Len(), c.kept ? 5u : 4u) << c.attr;
    }
}

// Rule kinds are case-sensitive, unlike targets: "domain" is unknown. A complete header with an
// unknown kind ends the section before it, and its lines are dropped until another header is
// accepted. Only section a remains, giving 4 + 1 = 5.
TEST(RuleSetText, UnknownRuleKindsSkipSectionAndLines) {
    for (const char* kind : {"domain", "ANY", "IP-MATCH", ""}) {
        std::string text =
            std::string("[name=a, rule=DOMAIN, target=REJECT]\nr.test\n[name=b, rule=") + kind +
            ", target=DIRECT]\nx.test\n10.0.0.0/8\n";
        auto set = NewRuleSet(text, config(Target::Proxy));
        EXPECT_EQ(set->Len(), 5u) << kind;
        EXPECT_EQ(set->Match("x.test"), Target::Proxy) << kind;  // not added to the REJECT section
        EXPECT_EQ(set->Match("r.test"), Target::Reject) << kind;
    }
}

// A header that lacks a required key does not end the current section, unlike one with an unknown
// kind. Both b.test and c.test are therefore added to section a and answer DIRECT, not the REJECT
// written just above them.
TEST(RuleSetText, IncompleteHeaderKeepsPreviousSection) {
    std::string text =
        "[name=a, rule=DOMAIN, target=DIRECT]\n"
        "a.test\n"
        "[rule=DOMAIN, target=REJECT]\n"  // no name: ignored as a whole
        "b.test\n"
        "[name=c, target=REJECT]\n"  // no rule: ignored
        "c.test\n";
    auto set = NewRuleSet(text, config(Target::Proxy));
    EXPECT_EQ(set->Len(), 5u);
    EXPECT_EQ(set->Match("b.test"), Target::Direct);
    EXPECT_EQ(set->Match("c.test"), Target::Direct);
}

TEST(RuleSetText, HeaderScanning) {
    // Keys may sit in any order, with blanks, a repeated key keeps its last value, keys are found
    // inside longer words, and empty values still count as present.
    struct Case {
        const char* header;
        const char* want;  // target for x.test, or "none" when no section starts
    } cases[] = {
        {"[target=REJECT,rule=DOMAIN,name=x]", "REJECT"},
        {"[ name= x ,rule= DOMAIN , target= REJECT ]", "REJECT"},
        // "=" must follow the key directly: with a blank before it the keys carry no value,
        // so rule is empty and the section is skipped.
        {"[ name = x , rule = DOMAIN , target = REJECT ]", "none"},
        {"[name=x, rule=DOMAIN, target=DIRECT, target=REJECT]", "REJECT"},
        {"[name=, rule=DOMAIN, target=REJECT]", "REJECT"},
        {"[name, rule=DOMAIN, target=REJECT]", "REJECT"},
        {"[rename=x, rule=DOMAIN, target=REJECT]", "REJECT"},
        {"[name=x, rule=DOMAIN]", "none"},
        {"[name=x rule=DOMAIN target=REJECT]", "none"},  // value runs to the next comma
        {"[]", "none"},
        {"[name=x, rule=DOMAIN, target=REJECT]]", "none"},
        {"[name=x, rule=DOMAIN, target=REJECT] # remark", "REJECT"},
    };
    for (const auto& c : cases) {
        std::string text = std::string(c.header) + "\nx.test\n";
        auto set = NewRuleSet(text, config(Target::Proxy));
        // The length decides whether a section started. The target alone would be ambiguous, since
        // the PROXY fallback looks the same as a section that answers PROXY.
        std::string got = set->Len() == 5 ? T(set->Match("x.test")) : "none";
        EXPECT_EQ(got, c.want) << c.header;
    }
}

// A remark may follow a header or a pattern, and the carriage return and outer blanks are
// stripped. Otherwise "a.example.test" would be stored with extra characters and no query would
// equal it.
TEST(RuleSetText, CommentsBlanksAndLineEndings) {
    std::string text =
        "# leading remark\n"
        "[name=本地, rule=DOMAIN, target=DIRECT]   # trailing remark\r\n"
        "  a.example.test   # why it is here\r\n"
        "\n"
        "   \t\n"
        "#b.example.test\n"
        "c.example.test";  // last line without a line feed
    auto set = NewRuleSet(text, config(Target::Proxy));
    // A fatal assertion, because the next line indexes the fifth rule and would read past the end
    // of a shorter list.
    ASSERT_EQ(set->Len(), 5u);
    // Index 4 is the first section, as the learned rules occupy 0 to 3.
    EXPECT_EQ(set->Rules()[4]->Section(), "本地");
    EXPECT_EQ(set->Match("a.example.test"), Target::Direct);
    EXPECT_EQ(set->Match("b.example.test"), Target::Proxy);
    EXPECT_EQ(set->Match("c.example.test"), Target::Direct);
}

// AddPattern reports a refusal to its caller, whereas NewRuleSet drops the refused line and goes
// on with the next. The rules are tried directly first, then through a text.
TEST(RuleSetText, RefusedPatternsAreDropped) {
    DomainRule d(Target::Direct, "d");
    EXPECT_FALSE(d.AddPattern(""));
    EXPECT_FALSE(d.AddPattern("   "));
    auto r = d.AddPattern("localhost");
    ASSERT_FALSE(r);
    // The message quotes the refused pattern, so a bad line can be found from the error alone.
    EXPECT_EQ(r.error().message, "无效的域名模式: localhost");
    // Capitals and outer blanks are no ground for refusal.
    EXPECT_TRUE(d.AddPattern(" Example.TEST "));

    IPCIDRRule c(Target::Direct, "c");
    // A network needs an address, one slash and a decimal prefix within the address width: 33
    // exceeds the 32 bits of IPv4 and 129 the 128 bits of IPv6. An octet with a leading zero is
    // refused too.
    for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "fc00::/129",
                            "example.test/8", "/8", "10.0.0.0/8/8", "010.0.0.0/8", "10.0.0.0/-1"}) {
        EXPECT_FALSE(c.AddPattern(bad)) << bad;
    }
    // A zero byte ends the text for the system's address parser, not for the rule.
    using namespace std::string_view_literals;
    // The sv suffix keeps the length past the zero byte. A plain C string would end there and the
    // part after it would not be tested.
    for (auto bad : {"10.0.0.1\0junk/8"sv, "fc00::\0/7"sv}) {
        EXPECT_FALSE(c.AddPattern(bad)) << bad.substr(0, bad.find('\0'));
    }
    EXPECT_TRUE(c.AddPattern("10.1.2.3/8"));  // host bits are masked away

    // Length is counted in bytes and must be exactly two.
    GeoIPRule g(Target::Direct, "g");
    EXPECT_FALSE(g.AddPattern("C"));
    EXPECT_FALSE(g.AddPattern("CHN"));
    EXPECT_FALSE(g.AddPattern("中"));  // three bytes
    EXPECT_TRUE(g.AddPattern("CN"));

    std::string text =
        "[name=d, rule=DOMAIN, target=DIRECT]\nlocalhost\n1.2.3.4\nok.test\n"
        "[name=c, rule=IP-CIDR, target=REJECT]\n10.0.0.1\n10.1.2.3/8\n";
    // The refused lines stand before accepted ones in both sections, so the later answers also
    // show that a refusal does not end the section.
    auto set = NewRuleSet(text, config(Target::Proxy));
    EXPECT_EQ(set->Match("localhost"), Target::Proxy);
    EXPECT_EQ(set->Match("ok.test"), Target::Direct);
    // A DOMAIN section never answers an address query, even holding its text.
    EXPECT_EQ(set->Match("1.2.3.4"), Target::Proxy);
    EXPECT_EQ(set->Match("10.200.0.1"), Target::Reject);
}

// The stream overload must parse like the string overload. The suffix pattern answers DIRECT,
// which the PROXY fallback could not.
TEST(RuleSetText, StreamFormMatchesTextForm) {
    std::string text = "[name=d, rule=DOMAIN, target=DIRECT]\n.a.test\n";
    std::istringstream in(text);
    auto set = NewRuleSet(in, config(Target::Proxy));
    EXPECT_EQ(set->Match("x.a.test"), Target::Direct);
}

// A pattern with a leading dot covers the name itself and everything below it, but only at a label
// boundary, so "badexample.test" stays out. A pattern without the dot matches the whole name only.
// Queries are compared without regard to case, and a trailing dot is not stripped.
TEST(RuleSetMatch, SuffixBoundaries) {
    auto set = NewRuleSet(
        "[name=s, rule=DOMAIN, target=DIRECT]\n.example.test\n"
        "[name=e, rule=DOMAIN, target=REJECT]\nexact.test\n",
        config(Target::Proxy));
    struct Case {
        const char* query;
        Target want;
    } cases[] = {
        {"example.test", Target::Direct},
        {"a.example.test", Target::Direct},
        {"A.B.Example.TEST", Target::Direct},
        {"badexample.test", Target::Proxy},
        {"example.test.", Target::Proxy},
        {"xample.test", Target::Proxy},
        {"example.testx", Target::Proxy},
        {".example.test", Target::Direct},
        {"exact.test", Target::Reject},
        {"a.exact.test", Target::Proxy},
        {"EXACT.test", Target::Reject},
        {"exact.test.", Target::Proxy},
        {"test", Target::Proxy},
    };
    for (const auto& c : cases) EXPECT_EQ(T(set->Match(c.query)), T(c.want)) << c.query;
}

TEST(RuleSetMatch, SuffixOfOnlyADotMatchesNamesEndingInADot) {
    // "." is a valid suffix pattern whose rest is empty: it matches names with a trailing dot.
    auto set = NewRuleSet("[name=s, rule=DOMAIN, target=DIRECT]\n.\n", config(Target::Proxy));
    // For ".", the part after the dot is empty, and so is the last label of "example.test.".
    // Without the trailing dot the last label is "test" and nothing matches.
    EXPECT_EQ(set->Match("example.test."), Target::Direct);
    EXPECT_EQ(set->Match("example.test"), Target::Proxy);
}

// Neither the number of labels nor the length of a name may upset the lookup.
TEST(RuleSetMatch, ManyLabelsAndLongNames) {
    std::string name;
    // Builds "l0.l1." up to "l99.", which with "deep.test" makes 102 labels. The second pattern in
    // the set spells out the same name as a suffix.
    for (int i = 0; i < 100; ++i) name += "l" + std::to_string(i) + ".";
    name += "deep.test";
    auto set = NewRuleSet(
        "[name=s, rule=DOMAIN, target=DIRECT]\n.deep.test\n.l0.l1.l2.l3.l4.l5.l6.l7.l8.l9.l10."
        "l11.l12.l13.l14.l15.l16.l17.l18.l19.l20.l21.l22.l23.l24.l25.l26.l27.l28.l29.l30.l31."
        "l32.l33.l34.l35.l36.l37.l38.l39.l40.l41.l42.l43.l44.l45.l46.l47.l48.l49.l50.l51.l52."
        "l53.l54.l55.l56.l57.l58.l59.l60.l61.l62.l63.l64.l65.l66.l67.l68.l69.l70.l71.l72.l73."
        "l74.l75.l76.l77.l78.l79.l80.l81.l82.l83.l84.l85.l86.l87.l88.l89.l90.l91.l92.l93.l94."
        "l95.l96.l97.l98.l99.deep.test\n",
        config(Target::Proxy));
    EXPECT_EQ(set->Match(name), Target::Direct);
    EXPECT_EQ(set->Match("x." + name), Target::Direct);
    // With ".test" the name is 70005 bytes long, more than the 65535 that a 16-bit length can
    // hold.
    std::string huge(70000, 'a');
    huge += ".test";
    auto big =
        NewRuleSet("[name=s, rule=DOMAIN, target=DIRECT]\n" + huge + "\n", config(Target::Proxy));
    EXPECT_EQ(big->Match(huge), Target::Direct);
    // One extra byte in front makes a different name, so an exact pattern must not match it.
    EXPECT_EQ(big->Match("b" + huge), Target::Proxy);
}

// The first matching rule in the list wins, however narrow a later one is. The learned rules come
// before the sections, with direct ahead of proxy.
TEST(RuleSetMatch, PrecedenceFollowsListOrderWithLearnedRulesFirst) {
    std::string text =
        "[name=cidr, rule=IP-CIDR, target=PROXY]\n10.0.0.0/8\n"
        "[name=inner, rule=IP-CIDR, target=REJECT]\n10.1.0.0/16\n"
        "[name=d1, rule=DOMAIN, target=REJECT]\n.example.test\n"
        "[name=d2, rule=DOMAIN, target=DIRECT]\na.example.test\n";
    auto set = NewRuleSet(text, config(Target::Direct));
    EXPECT_EQ(set->Match("10.1.2.3"), Target::Proxy);  // the earlier, wider network wins
    // Section d1 stands before d2, so its suffix beats the exact name in d2.
    EXPECT_EQ(set->Match("a.example.test"), Target::Reject);

    set->AddDirectIP({"10.1.2.3"});
    EXPECT_EQ(set->Match("10.1.2.3"), Target::Direct);  // learned direct beats the CIDR section
    set->AddProxyIP({"10.1.2.3", "10.9.9.9"});
    EXPECT_EQ(set->Match("10.1.2.3"), Target::Direct);  // direct learned rule is first
    // a.example.test was REJECT through d1. The learned proxy name now comes first, until the
    // learned direct suffix below overrides it in turn, although that suffix is the wider pattern.
    set->AddProxyDomain({"a.example.test"});
    EXPECT_EQ(set->Match("a.example.test"), Target::Proxy);
    set->AddDirectDomain({".example.test"});
    EXPECT_EQ(set->Match("a.example.test"), Target::Direct);
    EXPECT_EQ(set->Match("b.example.test"), Target::Direct);

    // Decide returns the deciding rule along with the target. This matters here because the target
    // DIRECT is also the fallback.
    MatchDecision d = set->Decide("b.example.test");
    ASSERT_NE(d.rule, nullptr);
    EXPECT_EQ(d.rule->Section(), kLearnedDirect);
    d = set->Decide("10.1.9.9");
    ASSERT_NE(d.rule, nullptr);
    EXPECT_EQ(d.rule->Section(), "cidr");
    EXPECT_EQ(d.rule->Type(), kTypeIpCidr);
    // When nothing matches, the rule is null and the target is the fallback. Callers must check
    // the rule before using it.
    d = set->Decide("11.0.0.1");
    EXPECT_EQ(d.rule, nullptr);
    EXPECT_EQ(d.target, Target::Direct);
}

TEST(RuleSetMatch, FirstDomainSectionWinsAcrossManySections) {
    // Sections share one index up to a limit and own theirs beyond it; order must hold across
    // both kinds. Section i holds .s<i>.test and .shared.test; the sections rotate targets.
    std::string text;
    const char* targets[] = {"DIRECT", "REJECT", "PROXY"};
    // Sections 0 to 34 also hold x.shared0.test, since i / 35 is 0 there, and sections 35 to 39
    // hold x.shared1.test.
    for (int i = 0; i < 40; ++i) {
        text += "[name=s" + std::to_string(i) + ", rule=DOMAIN, target=" + targets[i % 3] + "]\n";
        text += ".s" + std::to_string(i) + ".test\nx.shared" + std::to_string(i / 35) + ".test\n";
    }
    auto set = NewRuleSet(text, config(Target::Proxy));
    ASSERT_EQ(set->Len(), 44u);
    for (int i = 0; i < 40; ++i) {
        MatchDecision d = set->Decide("a.s" + std::to_string(i) + ".test");
        ASSERT_NE(d.rule, nullptr);
        // Targets repeat every three sections, so s0 and s3 both answer DIRECT. Only the section
        // name tells which one decided.
        EXPECT_EQ(d.rule->Section(), "s" + std::to_string(i));
    }
    // The shared names occur in many sections and must go to the first holder: s0 for one, s35 for
    // the other.
    EXPECT_EQ(set->Decide("x.shared0.test").rule->Section(), "s0");
    EXPECT_EQ(set->Decide("x.shared1.test").rule->Section(), "s35");
}

// A query that is an address is put into canonical form before the lookup, but learned text is
// stored unchanged. Whoever learns an address must therefore pass the canonical form, or no query
// will find it.
TEST(RuleSetMatch, LearnedAddressesUseCanonicalText) {
    auto set = NewRuleSet("", config(Target::Direct));
    set->AddProxyIP({"2001:db8::1", "1.2.3.4", "2001:DB8::2"});
    // The query is shortened to 2001:db8::1, the text learned above.
    EXPECT_EQ(set->Match("2001:0DB8:0:0::1"), Target::Proxy);
    EXPECT_EQ(set->Match("::ffff:1.2.3.4"), Target::Proxy);  // IPv4-mapped is the IPv4 text
    EXPECT_EQ(set->Match("2001:db8::2"), Target::Direct);    // learned text is taken as given
    IpRule r(Target::Proxy, "p");
    r.AddIP("x");
    // A repeated address is kept once, so three calls leave two entries.
    r.AddIP("x");
    r.AddIP("y");
    EXPECT_EQ(r.Count(), 2u);
    r.Clear();
    EXPECT_EQ(r.Count(), 0u);
}

TEST(RuleSetMatch, CidrNetworks) {
    auto set = NewRuleSet(
        "[name=c, rule=IP-CIDR, target=DIRECT]\n"
        "192.168.0.0/16\n192.168.1.0/24\n10.0.0.0/9\n10.128.0.0/9\n0.0.0.0/32\n"
        "fc00::/7\n2001:db8::/128\n::ffff:100.64.0.0/106\n255.255.255.255/32\n",
        config(Target::Proxy));
    struct Case {
        const char* q;
        Target want;
    } cases[] = {
        {"192.168.200.1", Target::Direct},
        {"192.169.0.1", Target::Proxy},
        {"10.255.255.255", Target::Direct},
        {"11.0.0.0", Target::Proxy},
        {"0.0.0.0", Target::Direct},
        {"0.0.0.1", Target::Proxy},
        {"fd12::1", Target::Direct},
        {"fe00::1", Target::Proxy},
        {"2001:db8::1", Target::Proxy},
        {"2001:db8::", Target::Direct},
        {"100.64.1.1", Target::Direct},
        {"100.128.0.1", Target::Proxy},
        {"::ffff:192.168.3.3", Target::Direct},
        {"255.255.255.255", Target::Direct},
    };
    for (const auto& c : cases) EXPECT_EQ(T(set->Match(c.q)), T(c.want)) << c.q;
}

// Replaces the country lookup with fixed answers. The empty string stands for an address with no
// known country.
std::string fakeCountry(std::string_view ip) {
    if (ip == "1.0.1.1") return "CN";
    if (ip == "8.8.8.8") return "US";
    return "";
}

TEST(RuleSetMatch, GeoIpCodesAreCaseSensitive) {
    // Held in a named variable so that the fake lookup stays in place while the set below is
    // matched.
    auto country = test::ScopedExchange(SetCountryLookup, &fakeCountry);
    auto set = NewRuleSet("[name=cn, rule=GEOIP, target=DIRECT]\ncn\nUS\n", config(Target::Proxy));
    EXPECT_EQ(set->Match("1.0.1.1"), Target::Proxy);  // "cn" never matches "CN"
    EXPECT_EQ(set->Match("8.8.8.8"), Target::Direct);
    EXPECT_EQ(set->Match("10.0.0.1"), Target::Proxy);
    EXPECT_EQ(set->Match("us.test"), Target::Proxy);
}

// One thread learns while three others match. A static section must keep its answer throughout,
// and a name being learned may be seen as PROXY or still as the DIRECT fallback, but as nothing
// else.
TEST(RuleSetMatch, ConcurrentLearningAndMatching) {
    auto set =
        NewRuleSet("[name=d, rule=DOMAIN, target=REJECT]\n.static.test\n", config(Target::Direct));
    // The readers only raise this flag, and the expectation is checked once after all threads have
    // joined.
    std::atomic<bool> wrong{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            set->AddProxyDomain({"n" + std::to_string(i) + ".learned.test"});
            set->AddProxyIP({"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)});
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (set->Match("a.static.test") != Target::Reject) wrong = true;
                Target got = set->Match("n" + std::to_string(i) + ".learned.test");
                if (got != Target::Proxy && got != Target::Direct) wrong = true;
            }
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_FALSE(wrong);
    // With the writer joined, learning is complete and the fallback is no longer an acceptable
    // answer. A sample is enough here.
    for (int i = 0; i < 2000; i += 97) {
        EXPECT_EQ(set->Match("n" + std::to_string(i) + ".learned.test"), Target::Proxy);
        EXPECT_EQ(set->Match("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)),
                  Target::Proxy);
    }
}

// The learned names are looked up through a filter read without their lock: a name must be
// found from the moment its learning returns, on the learning thread and on any thread that
// hears of it afterwards, and a filter that passes a name never learned must not make it match.
TEST(RuleSetMatch, LearnedNamesAreSeenByTheNextMatch) {
    auto set =
        NewRuleSet("[name=d, rule=DOMAIN, target=REJECT]\n.shared.test\n", config(Target::Direct));
    // The number of labels varies with i: name(8) is "n8.l0.l1.l2.shared.test", because 8 % 5 = 3.
    auto name = [](int i) {
        std::string n = "n" + std::to_string(i);
        for (int l = 0; l < i % 5; ++l) n += ".l" + std::to_string(l);  // 3 to 7 labels
        return n + ".shared.test";
    };
    // Enough names that the fixed-size filter now and then passes one never learned.
    for (int i = 0; i < 30000; ++i) {
        // Every third name is learned as a suffix. Odd numbers go to proxy and even ones to
        // direct, so both learned rules get both kinds of pattern.
        bool suffix = i % 3 == 0;
        std::string p = (suffix ? "." : "") + name(i);
        if (i % 2)
            set->AddProxyDomain({p});
        else
            set->AddDirectDomain({p});
        Target want = i % 2 ? Target::Proxy : Target::Direct;
        ASSERT_EQ(T(set->Match(name(i))), T(want)) << i;
        // Only a suffix covers the subdomain. For i = 3 the answer is PROXY; for i = 4, learned as
        // an exact name, the query falls through to the REJECT section.
        ASSERT_EQ(T(set->Match("Sub." + name(i))), T(suffix ? want : Target::Reject)) << i;
        ASSERT_EQ(T(set->Match("x" + name(i))), T(Target::Reject)) << i;  // never learned
    }
    // A second pass, after all names are in, shows that later learning has not lost earlier names.
    // The step of 7 shares no factor with 2, 3 or 5, so the sample still mixes every target,
    // pattern kind and label count.
    for (int i = 0; i < 30000; i += 7) {
        EXPECT_EQ(T(set->Match(name(i))), T(i % 2 ? Target::Proxy : Target::Direct)) << i;
        EXPECT_EQ(T(set->Match("x" + name(i))), T(Target::Reject)) << i;
        // This name ends outside .shared.test, so neither the learned names nor the section apply
        // and the fallback answers.
        EXPECT_EQ(T(set->Match("n" + std::to_string(i) + ".other.test")), T(Target::Direct)) << i;
    }

    // Across threads: the reader asks for a name only once the writer has said it is learned.
    auto fresh = NewRuleSet("", config(Target::Direct));
    // Holds the highest index learned so far, with -1 for none.
    std::atomic<int> learned{-1};
    std::atomic<bool> wrong{false};
    std::thread reader([&] {
        int last = -1;
        while (last < 1999) {
            // The acquire load pairs with the writer's release store. Once the reader sees i,
            // everything the writer did before storing it is visible, including the learning of
            // name(i).
            int now = learned.load(std::memory_order_acquire);
            // The writer may have advanced by several names between two loads, so the whole gap is
            // checked.
            for (int i = last + 1; i <= now; ++i) {
                if (fresh->Match(name(i)) != Target::Proxy) wrong = true;
            }
            last = now;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        fresh->AddProxyDomain({name(i)});
        // Must follow the learning call. Published earlier, the index would let the reader ask for
        // a name that is not there yet.
        learned.store(i, std::memory_order_release);
    }
    reader.join();
    EXPECT_FALSE(wrong);
}

// The longest run of zero groups is shortened, so 2001:0:0:1:0:0:0:0 becomes 2001:0:0:1::, while a
// single zero group is written out. Mapped addresses become plain IPv4 text, but ::102:304 stays
// hexadecimal and is not written as ::1.2.3.4.
TEST(AddressText, CanonicalForms) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"::ffff:1.2.3.4", "1.2.3.4"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"2001:0:0:1:0:0:0:0", "2001:0:0:1::"},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
        {"::102:304", "::102:304"},
        {"0.10.100.255", "0.10.100.255"},
        {"109.9.90.201", "109.9.90.201"},
        {"::ffff:255.0.7.99", "255.0.7.99"},
    };
    for (const auto& c : cases) {
        auto a = ParseIp(c.in);
        // Fatal, because the result is dereferenced on the next line.
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->CanonicalText(), c.out) << c.in;
    }
    // Parsing is strict: no trimming, no zone suffix, no leading zero in an octet, and exactly
    // four octets.
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.1.1.1", "a.b", "fe80::1%eth0", "1.2.3.4 "}) {
        EXPECT_FALSE(ParseIp(bad)) << bad;
    }
    using namespace std::string_view_literals;
    EXPECT_FALSE(ParseIp("fc00::\0x"sv));
    // The view is eight bytes long, and the zero byte at its end is enough to refuse an otherwise
    // valid address.
    EXPECT_FALSE(ParseIp("1.2.3.4\0"sv));
}

using ProcessWide = RulesFixture;

TEST_F(ProcessWide, MatchLearnAndExplainUseTheSetInForce) {
    // Initialising puts the start-up set in force, which the set installed next replaces.
    EnsureInitialized();
    InstallRuleSet(std::shared_ptr<RuleSet>(
        NewRuleSet("[name=本地IP, rule=IP-CIDR, target=DIRECT]\n10.0.0.0/8\n",
                   config(Target::Proxy, "global"))));
    EXPECT_EQ(Match("10.2.3.4"), Target::Direct);
    EXPECT_EQ(Match("Example.TEST"), Target::Proxy);
    AddDirectDomain({"example.test"});
    AddProxyIp({"10.2.3.4"});
    EXPECT_EQ(Match("EXAMPLE.test"), Target::Direct);
    EXPECT_EQ(Match("10.2.3.4"), Target::Proxy);

    // The query is reported in lower case. A learned rule has an ordinary kind, and its section
    // name shows that it was learned.
    Explanation e = Explain("EXAMPLE.test");
    EXPECT_EQ(e.query, "example.test");
    EXPECT_EQ(e.target, Target::Direct);
    EXPECT_EQ(e.ruleKind, "DOMAIN");
    EXPECT_EQ(e.section, "learned-direct");
    EXPECT_EQ(e.ruleType, "global");
    // This address was not learned, so the explanation names the section from the text.
    e = Explain("10.9.9.9");
    EXPECT_EQ(e.section, "本地IP");
    EXPECT_EQ(e.ruleKind, "IP-CIDR");
    e = Explain("other.test");
    // The flag is needed because the target alone does not tell a fallback from a rule that
    // answers PROXY.
    EXPECT_TRUE(e.fallback);
    EXPECT_EQ(e.target, Target::Proxy);
}

}  // namespace
}  // namespace tavro::rules
