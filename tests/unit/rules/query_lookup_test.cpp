// The pieces of a name lookup that work on whole blocks of bytes: preparing a query (lower-casing,
// label boundaries kept as a bit map, suffix hashes), the set's comparison that reads past the
// end of both texts, and the two-step probe of an index. Each is checked against the plain
// one-text-at-a-time form where a block or word boundary could go wrong.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/domain_set.hpp"
#include "rules/rule.hpp"

namespace tavro::rules {
namespace {

std::string lowerAscii(std::string s) {
    for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return s;
}

// Every suffix a query hashes must start where the plain walk says and carry the hash the set
// gives the same text on its own.
void expectSuffixesMatchPlainWalk(const std::string& name, unsigned maxLabels) {
    Query q(name, maxLabels);
    ASSERT_TRUE(q.IsName()) << name;
    const std::string lowered = lowerAscii(name);
    ASSERT_EQ(q.Text(), lowered);
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (lowered[i] == '.') starts.push_back(i + 1);
    }
    ASSERT_EQ(q.SuffixCount(), starts.size()) << name;
    const std::size_t hashed = std::min<std::size_t>(starts.size(), maxLabels);
    ASSERT_EQ(q.FirstHashed(), starts.size() - hashed) << name;
    for (std::size_t i = q.FirstHashed(); i < starts.size(); ++i) {
        const auto& s = q.SuffixBegin()[i];
        ASSERT_EQ(s.start, starts[i]) << name << " suffix " << i;
        ASSERT_EQ(s.hash, DomainHash(std::string_view(lowered).substr(starts[i])))
            << name << " suffix " << i;
    }
}

TEST(QueryPreparation, DotsAtBlockAndWordBoundaries) {
    // Lengths around the 16-byte blocks, the 64-bit words of the dot map and the inline copy;
    // dots right before, on and after each boundary, at both ends, and in runs.
    const std::size_t lengths[] = {1, 2, 7, 8, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65,
                                   79, 80, 127, 128, 129, 200, 255, 256, 257, 300};
    const std::size_t dotsAt[] = {0, 1, 14, 15, 16, 17, 31, 32, 47, 48, 62, 63, 64, 65, 127,
                                  128, 191, 192, 254, 255, 256, 299};
    for (std::size_t n : lengths) {
        for (int variant = 0; variant < 4; ++variant) {
            std::string name(n, 'a');
            for (std::size_t i = 0; i < n; ++i) name[i] = "aBcDeFgHiJ"[i % 10];
            for (std::size_t d : dotsAt) {
                if (d < n && (variant == 0 || d % (variant + 1) == 0)) name[d] = '.';
            }
            if (variant == 3 && n > 1) name[n - 1] = '.';  // trailing dot: an empty last label
            for (unsigned maxLabels : {0u, 1u, 3u, 64u, Query::kAllLabels}) {
                expectSuffixesMatchPlainWalk(name, maxLabels);
            }
        }
    }
}

TEST(QueryPreparation, ManyLabelsPastTheInlineSuffixList) {
    std::string name = "Start";
    for (int i = 0; i < 150; ++i) name += i % 7 == 0 ? "." : ".L" + std::to_string(i);
    expectSuffixesMatchPlainWalk(name, Query::kAllLabels);
    expectSuffixesMatchPlainWalk(name, 70);
    expectSuffixesMatchPlainWalk(name, 5);
}

TEST(QueryPreparation, AddressesAndNamesThatResembleThem) {
    struct Case {
        const char* text;
        bool address;
    } cases[] = {
        {"1.2.3.4", true},      {"255.255.255.255", true}, {"::1", true},
        {"2001:DB8::1", true},  {"1.2.3.4.5", false},      {"1.2.3.a", false},
        {"a.1.2.3", false},     {"10.0.0.1.", false},      {"0123456789012345.a", false},
        {"1:2", false},         {"4Chan.org", false},      {"9.9.9.9.in-addr.arpa", false},
        {"0123456789012345678.9", false},
    };
    for (const auto& c : cases) {
        Query q(c.text);
        EXPECT_EQ(q.Ip().has_value(), c.address) << c.text;
        EXPECT_EQ(q.IsName(), !c.address) << c.text;
    }
}

// A lookup that passed the filter compares the stored text with the asked one a block at a
// time, reading past the end of both: what lies past either end must not change the answer.
TEST(DomainSetLookup, ComparisonIgnoresBytesPastEitherText) {
    for (std::size_t len = 1; len <= 40; ++len) {
        DomainSet set;
        std::string stored(len, 'k');
        for (std::size_t i = 0; i < len; ++i) stored[i] = char('a' + (i * 5) % 26);
        set.Insert("first.entry", 4);
        set.Insert(stored, 2);  // the last entry: its text ends where the spare bytes begin
        // The asked text sits in a buffer whose bytes past it are not zero.
        std::string buffer = stored + std::string(domain_hash::kCompareReadAhead, '\xff');
        std::string_view asked(buffer.data(), len);
        std::uint64_t h = DomainHash(asked);
        ASSERT_TRUE(set.MayContain(h));
        EXPECT_EQ(set.FindPassed(asked, h), 2u) << len;
        // One byte different, at each end.
        for (std::size_t at : {std::size_t(0), len - 1}) {
            std::string other = buffer;
            other[at] = '.';
            std::string_view o(other.data(), len);
            std::uint64_t oh = DomainHash(o);
            EXPECT_EQ(set.MayContain(oh) ? set.FindPassed(o, oh) : 0u, 0u) << len << " at " << at;
            EXPECT_EQ(set.Find(o), 0u);
        }
        // A shorter prefix of the stored text is another text.
        if (len > 1) {
            EXPECT_EQ(set.Find(std::string_view(stored).substr(0, len - 1)), 0u);
        }
    }
}

// An entry whose length and tag match but whose text differs must be passed over. Two texts
// of one length with the same tag and the same starting slot in a small table are searched
// for, so the comparison itself decides; then a larger set is checked against a plain model.
TEST(DomainSetLookup, SameLengthAndTagButOtherText) {
    std::mt19937 rng(11);
    auto randomText = [&](std::size_t len) {
        std::string s(len, 'a');
        for (auto& c : s) c = "abcdefghijklmnopqrstuvwxyz0123456789.-"[rng() % 38];
        return s;
    };
    auto padded = [](const std::string& t) {
        return t + std::string(domain_hash::kCompareReadAhead, '\0');
    };
    for (std::size_t len : {3u, 16u, 20u, 33u}) {
        // Tag: the top 16 bits; a fresh set has 16 slots, so the low 4 bits pick the slot.
        std::unordered_map<std::uint64_t, std::string> seen;
        std::string a, b;
        while (a.empty()) {
            std::string t = randomText(len);
            std::uint64_t key = (DomainHash(t) >> 48 << 4) | (DomainHash(t) & 15);
            auto [it, fresh] = seen.try_emplace(key, t);
            if (!fresh && it->second != t) {
                a = it->second;
                b = t;
            }
        }
        DomainSet set;
        set.Insert(a, 3);
        std::string pa = padded(a), pb = padded(b);
        EXPECT_EQ(set.FindPassed(std::string_view(pa.data(), len), DomainHash(a)), 3u) << a;
        EXPECT_EQ(set.FindPassed(std::string_view(pb.data(), len), DomainHash(b)), 0u) << b;
        EXPECT_EQ(set.Find(b), 0u);
        set.Insert(b, 4);
        EXPECT_EQ(set.FindPassed(std::string_view(pa.data(), len), DomainHash(a)), 3u) << a;
        EXPECT_EQ(set.FindPassed(std::string_view(pb.data(), len), DomainHash(b)), 4u) << b;
        EXPECT_EQ(set.Size(), 2u);

        std::set<std::string> held;
        std::vector<std::string> heldList;
        while (held.size() < 5000) {
            std::string t = randomText(len);
            if (held.insert(t).second) {
                set.Insert(t, 1);
                heldList.push_back(t);
            }
        }
        set.Compact();
        for (int i = 0; i < 5000; ++i) {
            std::string t = i % 2 ? heldList[rng() % heldList.size()] : randomText(len);
            std::string p = padded(t);
            std::string_view v(p.data(), len);
            std::uint64_t h = DomainHash(v);
            std::uint64_t want = t == a ? 3 : t == b ? 4 : held.count(t) ? 1 : 0;
            if (t == a || t == b) want |= held.count(t);
            ASSERT_EQ(set.MayContain(h) ? set.FindPassed(v, h) : 0u, want) << t;
            ASSERT_EQ(set.Find(t), want) << t;
        }
    }
}

// A compacted set may still be changed: new texts, more bits on held ones, growth past its
// size, and another compaction must all leave every answer as a plain map gives it.
TEST(DomainSetLookup, ChangesAfterCompactKeepEveryAnswer) {
    std::mt19937 rng(17);
    DomainSet set;
    std::map<std::string, std::uint64_t> model;
    auto add = [&](const std::string& t, std::uint64_t bits) {
        set.Insert(t, bits);
        model[t] |= bits;
    };
    auto name = [&] { return "n" + std::to_string(rng() % 40000) + ".d" + std::to_string(rng() % 7) + ".test"; };
    auto expectAll = [&](const char* stage) {
        for (int i = 0; i < 4000; ++i) {
            std::string t = i % 2 && !model.empty() ? std::next(model.begin(), long(rng() % model.size()))->first : name();
            std::string p = t + std::string(domain_hash::kCompareReadAhead, '\0');
            std::string_view v(p.data(), t.size());
            const std::uint64_t h = DomainHash(v);
            const auto it = model.find(t);
            const std::uint64_t want = it == model.end() ? 0 : it->second;
            ASSERT_EQ(set.MayContain(h) ? set.FindPassed(v, h) : 0u, want) << stage << ": " << t;
            ASSERT_EQ(set.Find(t), want) << stage << ": " << t;
        }
    };
    for (int i = 0; i < 3000; ++i) add(name(), std::uint64_t(1) << (rng() % 64));
    set.Compact();
    expectAll("compacted");
    for (int i = 0; i < 200; ++i) add(name(), std::uint64_t(1) << (rng() % 64));  // no growth yet
    expectAll("added after compaction");
    for (int i = 0; i < 6000; ++i) add(name(), std::uint64_t(1) << (rng() % 64));  // grows
    expectAll("grown");
    set.Compact();
    expectAll("compacted again");
    EXPECT_EQ(set.Size(), model.size());
}

// The two-step probe a rule set uses must give what a single Hits call gives, for the locked
// index (learned names) and the unlocked one, whatever the name.
TEST(DomainIndexProbe, TwoStepsEqualHits) {
    std::mt19937 rng(5);
    DomainIndex locked(true), unlocked(false);
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        std::string n = "l" + std::to_string(rng() % 500) + ".d" + std::to_string(rng() % 50) + ".test";
        if (rng() % 4 == 0) n = "x" + std::to_string(i) + "." + n;
        names.push_back(n);
        std::string pattern = (rng() % 2 ? "." : "") + n;
        locked.Add(pattern, unsigned(rng() % 2));
        unlocked.Add(pattern, unsigned(rng() % 32));
    }
    for (int i = 0; i < 3000; ++i) {
        std::string q = names[rng() % names.size()];
        if (rng() % 2) q = "Sub" + std::to_string(rng() % 3) + "." + q;
        if (rng() % 3 == 0) q = "miss" + std::to_string(i) + ".other";
        if (rng() % 5 == 0) q += ".";
        for (unsigned maxLabels : {3u, Query::kAllLabels}) {
            for (const DomainIndex* index : {&locked, &unlocked}) {
                Query query(q, maxLabels);
                ASSERT_EQ(index->Resolve(query, index->ProbeFilters(query)), index->Hits(query))
                    << q << (index == &locked ? " (locked)" : " (unlocked)");
            }
        }
    }
}

// Probing a learned and a text index together must give what probing each on its own gives,
// also when either is empty or the text index holds only texts too long for its table.
TEST(DomainIndexProbe, PairEqualsEachOnItsOwn) {
    std::mt19937 rng(9);
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        std::string n = "l" + std::to_string(rng() % 300) + ".d" + std::to_string(rng() % 40) + ".test";
        if (rng() % 3 == 0) n = "x" + std::to_string(i) + "." + n;
        names.push_back(n);
    }
    const std::string huge = std::string(DomainSet::kMaxInlineLen + 10, 'h') + ".test";
    struct Case {
        const char* what;
        int learned;  // names the locked index gets
        int text;     // names the unlocked index gets
        bool hugeOnly;
    } cases[] = {
        {"both filled", 700, 2000, false},
        {"nothing learned", 0, 2000, false},
        {"text index empty", 700, 0, false},
        {"text index holds only an oversized text", 700, 0, true},
    };
    for (const auto& c : cases) {
        DomainIndex locked(true), unlocked(false);
        for (int i = 0; i < c.learned; ++i) locked.Add(names[rng() % names.size()], unsigned(rng() % 2));
        for (int i = 0; i < c.text; ++i) {
            unlocked.Add((rng() % 2 ? "." : "") + names[i], unsigned(rng() % 32));
        }
        if (c.hugeOnly) unlocked.Add("." + huge, 3);
        for (int i = 0; i < 1500; ++i) {
            std::string q = names[rng() % names.size()];
            if (rng() % 2) q = "Sub" + std::to_string(rng() % 3) + "." + q;
            if (rng() % 4 == 0) q = "miss" + std::to_string(i) + ".other";
            // Names of around 64 labels, where the label count outgrows a mask's bits.
            if (i % 100 == 0) {
                for (int extra = 55 + i % 500 / 50; extra > 0; --extra) q = "p." + q;
            }
            for (unsigned maxLabels : {2u, 4u, Query::kAllLabels}) {
                Query query(q, maxLabels);
                const auto [lp, up] = DomainIndex::ProbePair(locked, unlocked, query);
                const auto l = locked.ProbeFilters(query), u = unlocked.ProbeFilters(query);
                ASSERT_EQ(lp.candidates, l.candidates) << c.what << ": " << q;
                ASSERT_EQ(lp.whole, l.whole) << c.what << ": " << q;
                ASSERT_EQ(up.candidates, u.candidates) << c.what << ": " << q;
                ASSERT_EQ(up.whole, u.whole) << c.what << ": " << q;
                ASSERT_EQ(unlocked.Resolve(query, up), unlocked.Hits(query)) << c.what << ": " << q;
                ASSERT_EQ(locked.Resolve(query, lp), locked.Hits(query)) << c.what << ": " << q;
            }
        }
        Query longName("a." + huge);
        EXPECT_EQ(unlocked.Resolve(longName, DomainIndex::ProbePair(locked, unlocked, longName).second),
                  c.hugeOnly ? 1u << 3 : 0u)
            << c.what;
    }
}

}  // namespace
}  // namespace tavro::rules
