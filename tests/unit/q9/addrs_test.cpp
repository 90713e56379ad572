/*
 * Checks address normalization, round-robin address selection and the format of generated session
 * ids.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "q9/addrs.hpp"

namespace tavro::q9 {
namespace {

TEST(AddrsTest, NormalizeAddrs) {
    // A missing port becomes 443, bare IPv6 gains brackets, and empty entries are dropped from a
    // list.
    EXPECT_EQ(normalizeAddrs({"192.0.2.1:8443", "192.0.2.2", "2001:db8::1", "[2001:db8::2]", ""}),
              (std::vector<std::string>{"192.0.2.1:8443", "192.0.2.2:443", "[2001:db8::1]:443",
                                        "[2001:db8::2]:443"}));
    EXPECT_EQ(normalizeAddr("host.example"), "host.example:443");
    EXPECT_EQ(normalizeAddr("[::1]:9"), "[::1]:9");
    EXPECT_EQ(normalizeAddr(""), "");
}

TEST(AddrsTest, RingStartsAtIndexOneAndRotates) {
    AddrRing three({"a:1", "b:1", "c:1"});
    std::vector<std::string> picks;
    for (int i = 0; i < 4; ++i) picks.push_back(three.nextAddr());
    // Starting at index 1 of three, the picks are 1, 2, 0, 1. With one address the index wraps to
    // 0, and an empty ring yields an empty string.
    EXPECT_EQ(picks, (std::vector<std::string>{"b:1", "c:1", "a:1", "b:1"}));
    AddrRing one({"a:1"});
    EXPECT_EQ(one.nextAddr(), "a:1");
    EXPECT_EQ(one.nextAddr(), "a:1");
    AddrRing none({});
    EXPECT_EQ(none.nextAddr(), "");
}

TEST(AddrsTest, SessionIdsAreSixteenLowerHexDigitsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = generateSessionID();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so 50 entries mean no id repeated.
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tavro::q9
