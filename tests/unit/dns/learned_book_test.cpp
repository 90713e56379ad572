// The bound on what the virtual resolver teaches the rules: addresses expire after their TTL
// plus the grace, renewals keep them, the least recently renewed go first past the cap, the
// upstreams' own addresses are never touched, and names stop at their cap.
#include "dns/learned_book.hpp"

#include <gtest/gtest.h>

#include <map>

#include "resolver_fixture.hpp"

namespace tavro::dns {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::map<std::string, bool> ips;  // address -> direct
    std::vector<std::string> forgotten;
    std::vector<std::string> names;

    LearnedBook::Sink Sink() {
        return {
            [this](const LearnedBook::Texts& t, bool direct) {
                for (const auto& ip : t) ips[ip] = direct;
            },
            [this](const LearnedBook::Texts& t, bool) {
                for (const auto& ip : t) {
                    ips.erase(ip);
                    forgotten.push_back(ip);
                }
            },
            [this](const LearnedBook::Texts& t, bool) { names.insert(names.end(), t.begin(), t.end()); },
        };
    }
};

struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    LearnedBook::Clock Fn() {
        return [this] { return t; };
    }
};

TEST(LearnedBook, AddressesExpireAfterTtlAndGraceUnlessRenewed) {
    Recorder r;
    FakeClock clock;
    LearnedBook book(r.Sink(), LearnLimits{100, 100, 100s}, clock.Fn());
    book.Learn({{"10.0.0.1", "10.0.0.2"}, {}}, true, 60);
    EXPECT_EQ(r.ips.size(), 2u);
    clock.t += 100s;
    book.Learn({{"10.0.0.1"}, {}}, true, 60);  // renewed: now due at 260 s
    clock.t += 59s;                            // 159 s: neither is due yet
    EXPECT_EQ(book.Sweep(), 0u);
    clock.t += 2s;  // 161 s: the one never renewed goes
    EXPECT_EQ(book.Sweep(), 1u);
    EXPECT_EQ(r.forgotten, std::vector<std::string>{"10.0.0.2"});
    clock.t += 100s;
    EXPECT_EQ(book.Sweep(), 1u);
    EXPECT_TRUE(r.ips.empty());
    EXPECT_EQ(book.Addresses(), 0u);
}

TEST(LearnedBook, CapsEvictTheLeastRecentlyRenewedAndPinnedAddressesStay) {
    Recorder r;
    FakeClock clock;
    LearnedBook book(r.Sink(), LearnLimits{3, 2, 0s}, clock.Fn());
    book.Pin("8.8.4.4");
    book.Learn({{"10.0.0.1", "10.0.0.2", "10.0.0.3", "8.8.4.4"}, {"a.test", "b.test"}}, false, 300);
    book.Learn({{"10.0.0.1"}, {"a.test", "c.test"}}, false, 300);  // renews .1; c.test is over the cap
    book.Learn({{"10.0.0.4"}, {}}, false, 300);
    EXPECT_EQ(r.forgotten, std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(book.Evicted(), 1u);
    EXPECT_EQ(book.Addresses(), 3u);
    EXPECT_FALSE(r.ips.contains("8.8.4.4"));
    EXPECT_EQ(r.names, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(book.NamesRefused(), 1u);
    // The same address learned for the other target is a separate entry.
    book.Learn({{"10.0.0.4"}, {}}, true, 300);
    EXPECT_TRUE(r.ips.at("10.0.0.4"));
}

TEST(LearnedBook, ForgettingWithdrawsTheAddressRule) {
    testing::RulesInForce rules;
    FakeClock clock;
    LearnedBook book(LearnedBook::RulesSink(), LearnLimits{10, 10, 0s}, clock.Fn());
    book.Learn({{"10.7.7.7"}, {}}, false, 60);
    EXPECT_EQ(rules::Explain("10.7.7.7").section, rules::kLearnedProxy);
    clock.t += 61s;
    EXPECT_EQ(book.Sweep(), 1u);
    EXPECT_TRUE(rules::Explain("10.7.7.7").fallback);
}

TEST(AnswerFacts, CacheLifetimeOfAnAnswer) {
    auto answer = [](std::uint32_t ttl) {
        auto q = Message::Query("t.test", kTypeA, 1);
        Message m = Message::ReplyTo(*q);
        (void)m.AddAnswer("t.test.", kTypeA, ttl, "10.0.0.1");
        return *m.Pack();
    };
    struct Case {
        Bytes wire;
        std::uint32_t ttl;
    } cases[] = {
        {answer(120), 120},
        {answer(7200), 3600},  // at most an hour
        {answer(0), 300},      // zero means "unknown", not "never"
        {Bytes{1, 2, 3}, 300}, // unparsable
        {*Message::ReplyTo(*Message::Query("t.test", kTypeA, 1)).Pack(), 3600},  // no record
    };
    for (const auto& c : cases) EXPECT_EQ(ResponseTtl(c.wire), c.ttl);
}

}  // namespace
}  // namespace tavro::dns
