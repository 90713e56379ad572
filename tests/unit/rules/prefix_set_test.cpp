#include "rules/prefix_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "rules/domain_set.hpp"

namespace tavro::rules {
namespace {

// Merging nested, overlapping and touching networks is where a range set goes wrong; compare
// against a plain list of networks on random data, including the ends of the address space.
TEST(RangeSet, AgreesWithNaiveScan) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Ipv4Ranges set;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> nets;
        // The first rounds hold only a few networks, where a search has the fewest steps.
        const int count = round < 4 ? round : 200;
        for (int i = 0; i < count; ++i) {
            unsigned bits = 8 + rng() % 25;  // /8 .. /32
            std::uint32_t base = (rng() & 0x0f0f0f0fu) | (i % 7 == 0 ? 0xff000000u : 0);
            if (round == 4 && i == 0) bits = 0;  // the whole address space
            std::uint32_t host = bits == 0 ? ~0u : (bits == 32 ? 0u : ~0u >> bits);
            set.Insert(base & ~host, (base & ~host) | host);
            nets.emplace_back(base & ~host, (base & ~host) | host);
        }
        std::vector<std::uint32_t> asked = {0, ~0u};
        for (auto& [lo, hi] : nets) {  // both ends of every network and the addresses beside them
            for (std::uint32_t a : {lo, hi, lo - 1, hi + 1}) asked.push_back(a);
        }
        for (int i = 0; i < 3000; ++i) asked.push_back((rng() & 0x0f0f0f0fu) | (i % 5 == 0 ? 0xff000000u : 0));
        for (std::uint32_t a : asked) {
            bool want = false;
            for (auto& [lo, hi] : nets) want = want || (a >= lo && a <= hi);
            ASSERT_EQ(set.Contains(a), want) << "round " << round << " address " << a;
        }
    }
}

TEST(DomainSet, InsertContainsAndGrowth) {
    DomainSet s;
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(s.Insert("n" + std::to_string(i) + ".test"));
    EXPECT_FALSE(s.Insert("n42.test"));
    EXPECT_EQ(s.Size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(s.Contains("n" + std::to_string(i) + ".test"));
    EXPECT_FALSE(s.Contains("n5000.test"));
    EXPECT_FALSE(s.Contains(""));
    EXPECT_TRUE(s.Insert(""));
    EXPECT_TRUE(s.Contains(""));
}

}  // namespace
}  // namespace tavro::rules
