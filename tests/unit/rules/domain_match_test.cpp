// The indexed name matcher against a plain model of the rules (every pattern compared in list
// order) on random names built to hit its corners: lower-casing at the edges of A-Z and above
// 0x7f, empty labels and trailing dots, labels longer than a hash word, names past the inline
// buffer and past the inline suffix list, texts that only look like addresses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rules/address.hpp"
#include "rules/domain_set.hpp"
#include "rules/rule_set.hpp"

namespace tavro::rules {
namespace {

std::string lowerAscii(std::string s) {
    for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return s;
}

struct ModelRule {
    std::vector<std::string> exact, suffixes;
    Target target;
};

// What the rules must answer: learned direct, learned proxy, then the sections in order.
Target modelMatch(const std::vector<ModelRule>& rules, const std::string& query, Target fallback) {
    if (query.empty()) return fallback;
    std::string q = lowerAscii(query);
    if (ParseIp(q)) return fallback;  // no address rules in these sets
    for (const auto& r : rules) {
        for (const auto& e : r.exact) {
            if (q == e) return r.target;
        }
        for (const auto& s : r.suffixes) {
            if (q == s || (q.size() > s.size() && q.ends_with(s) && q[q.size() - s.size() - 1] == '.')) {
                return r.target;
            }
        }
    }
    return fallback;
}

// Pieces that make labels: plain letters, both cases, the bytes just outside A-Z and a-z,
// a UTF-8 letter, digits, a hyphen, and now and then a colon.
std::string randomLabel(std::mt19937& rng) {
    static const std::vector<std::string> kPieces = {"a", "b", "A", "B", "z", "Z", "@", "[", "`", "{",
                                                     "\xc3\x84", "\xc3\xa4", "0", "7", "-", "x"};
    std::string s;
    int len = int(rng() % 4 == 0 ? rng() % 40 : rng() % 6);  // often short, sometimes long
    for (int i = 0; i < len; ++i) s += kPieces[rng() % kPieces.size()];
    if (rng() % 200 == 0) s += ":";
    return s;
}

std::string randomName(std::mt19937& rng) {
    int labels = 1 + int(rng() % 8);
    if (rng() % 40 == 0) labels = 60 + int(rng() % 20);  // more labels than the inline suffix list
    std::string s;
    for (int i = 0; i < labels; ++i) {
        if (i) s += '.';
        s += randomLabel(rng);
    }
    if (rng() % 10 == 0) s += '.';
    return s;
}

// A random tail of `name` at a label boundary, in random case, made a suffix pattern half of
// the time (a tail that starts at an empty label is one anyway).
std::string patternFrom(std::mt19937& rng, const std::string& name) {
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '.') starts.push_back(i + 1);
    }
    std::string tail = name.substr(starts[rng() % starts.size()]);
    bool suffix = rng() % 2 == 0;
    for (auto& c : tail) {
        if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = char(c - 32);
    }
    return (suffix ? "." : "") + tail;
}

TEST(DomainMatchModel, RandomSetsAgreeWithThePlainModel) {
    std::mt19937 rng(7);
    static constexpr Target kTargets[] = {Target::Direct, Target::Proxy, Target::Reject};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> pool;
        for (int i = 0; i < 60; ++i) pool.push_back(randomName(rng));

        // Learned rules first (direct, then proxy), then up to 40 sections: past the number that
        // share one index, so sections with an index of their own take part too.
        std::vector<ModelRule> model(2);
        model[0].target = Target::Direct;
        model[1].target = Target::Proxy;
        int sections = 1 + int(rng() % 40);
        std::string text;
        std::vector<std::string> learnedDirect, learnedProxy;
        auto addTo = [&](ModelRule& m, const std::string& pattern) {
            std::string p = lowerAscii(pattern);
            if (p.find('.') == std::string::npos) return;  // refused: no dot (or empty)
            if (p.front() == '.') m.suffixes.push_back(p.substr(1));
            else m.exact.push_back(p);
        };
        for (int s = 0; s < sections; ++s) {
            ModelRule m;
            m.target = kTargets[rng() % 3];
            text += "[name=s" + std::to_string(s) + ", rule=DOMAIN, target=" + std::string(TargetText(m.target)) + "]\n";
            int patterns = int(rng() % 6);
            for (int i = 0; i < patterns; ++i) {
                std::string p = patternFrom(rng, pool[rng() % pool.size()]);
                if (p.find_first_of("[#") != std::string::npos || p.empty()) continue;  // would not be a pattern line
                text += p + "\n";
                addTo(m, p);
            }
            model.push_back(std::move(m));
        }
        for (int i = 0; i < 6; ++i) {
            std::string p = patternFrom(rng, pool[rng() % pool.size()]);
            auto& list = i % 2 ? learnedProxy : learnedDirect;
            list.push_back(p);
            addTo(model[i % 2], p);
        }
        Target fallback = kTargets[rng() % 3];
        auto set = NewRuleSet(text, RuleConfig{"t", "t", "", fallback});
        set->AddDirectDomain(learnedDirect);
        set->AddProxyDomain(learnedProxy);

        std::vector<std::string> queries = pool;
        for (int i = 0; i < 200; ++i) {
            std::string q = pool[rng() % pool.size()];
            if (rng() % 2) q = randomLabel(rng) + "." + q;  // under a pattern, or next to one
            if (rng() % 4 == 0) {
                for (auto& c : q) {
                    if (c >= 'a' && c <= 'z' && rng() % 2) c = char(c - 32);
                }
            }
            if (rng() % 20 == 0) q.insert(0, std::string(250 + rng() % 20, 'Q') + ".");  // past the inline copy
            queries.push_back(q);
        }
        for (const auto& q : queries) {
            ASSERT_EQ(TargetText(set->Match(q)), TargetText(modelMatch(model, q, fallback)))
                << "round " << round << " query \"" << q << "\"";
        }
    }
}

TEST(DomainMatchModel, TextsThatOnlyLookLikeAddresses) {
    auto set = NewRuleSet("[name=d, rule=DOMAIN, target=DIRECT]\n1a.test\n.1.2.3\n.test\n.b:c\n",
                          RuleConfig{"t", "t", "", Target::Proxy});
    struct Case {
        const char* query;
        Target want;
    } cases[] = {
        {"1a.test", Target::Direct},   // starts with a digit, still a name
        {"9.9.1.2.3", Target::Direct}, // five labels of digits: not an address
        {"1.2.3.4", Target::Proxy},    // an address: domain rules never answer it
        {"0.test", Target::Direct},    {"a.b:c", Target::Direct},  // a colon but no address
        {"::1", Target::Proxy},        {"A.B:C", Target::Direct},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TargetText(set->Match(c.query)), TargetText(c.want)) << c.query;
    }
}

TEST(DomainHashing, QueryHashesEqualTheSetsHashOfEverySuffix) {
    // The matcher hashes a name's suffixes in one pass over a padded copy; the set hashes each
    // text on its own. Both must agree for every label length around the word sizes.
    for (std::size_t len = 0; len <= 40; ++len) {
        std::string label(len, 'q');
        for (std::size_t i = 0; i < len; ++i) label[i] = char('a' + (i * 7) % 26);
        std::string name = "Ab." + label + ".x" + label + "..end";
        DomainSet set;
        std::string lowered = lowerAscii(name);
        set.Insert(lowered.substr(lowered.find('.') + 1), 2);
        auto rs = NewRuleSet("[name=d, rule=DOMAIN, target=DIRECT]\n." + lowered.substr(lowered.find('.') + 1) + "\n",
                             RuleConfig{"t", "t", "", Target::Proxy});
        EXPECT_EQ(rs->Match(name), Target::Direct) << name;
        EXPECT_EQ(rs->Match("x" + name), Target::Direct) << name;
        EXPECT_EQ(rs->Match("Ab." + label + ".y" + label + "..end"), Target::Proxy) << name;
        EXPECT_EQ(rs->Match("Ab." + label + "z.x" + label + "..end"), Target::Proxy) << name;
        EXPECT_EQ(set.Find(lowered.substr(lowered.find('.') + 1)), 2u);
        EXPECT_EQ(set.Find("." + lowered.substr(lowered.find('.') + 1)), 0u);
    }
}

}  // namespace
}  // namespace tavro::rules
