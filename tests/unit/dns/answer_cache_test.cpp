// The in-memory answer cache: case-blind keys, TTL clamps, expiry on read and by the sweep, and
// the capacity bound.
#include "dns/answer_cache.hpp"

#include <gtest/gtest.h>

namespace tavro::dns {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    AnswerCache::Clock fn() {
        return [this] { return t; };
    }
};

TEST(AnswerCache, KeysIgnoreCaseAndTtlsAreClamped) {
    FakeClock clock;
    AnswerCache cache(10, clock.fn());
    Bytes a = {1, 2, 3};
    cache.Set("Example.COM", 1, a, 5);        // clamped up to 60 s
    cache.Set("long.example", 1, a, 90000);  // clamped down to 3600 s
    EXPECT_EQ(AnswerCache::Key("Example.COM", 1), "example.com:1");
    EXPECT_EQ(cache.Get("example.com", 1), a);
    EXPECT_FALSE(cache.Get("example.com", 28));
    clock.t += 60s;
    EXPECT_TRUE(cache.Get("example.com", 1));  // "not after its expiry" still hits
    clock.t += 1s;
    EXPECT_FALSE(cache.Get("example.com", 1));
    EXPECT_EQ(cache.Size(), 1u);  // the expired one went on read
    clock.t += 3600s;
    EXPECT_EQ(cache.CleanupExpired(), 1u);
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(AnswerCache, AFullCacheMakesRoomOnlyFromExpiredEntries) {
    FakeClock clock;
    AnswerCache cache(2, clock.fn());
    Bytes a = {1};
    cache.Set("a", 1, a, 60);
    cache.Set("b", 1, a, 3600);
    cache.Set("c", 1, a, 60);  // full: refused
    EXPECT_FALSE(cache.Get("c", 1));
    cache.Set("a", 1, a, 60);  // an existing key is refreshed
    EXPECT_TRUE(cache.Get("a", 1));
    clock.t += 61s;
    cache.Set("c", 1, a, 60);  // "a" expired and is swept to make room
    EXPECT_TRUE(cache.Get("c", 1));
    EXPECT_TRUE(cache.Get("b", 1));
    EXPECT_EQ(cache.Size(), 2u);
}

}  // namespace
}  // namespace tavro::dns
