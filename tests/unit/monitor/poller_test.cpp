#include "monitor/poller.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace tavro::monitor {
namespace {

using namespace std::chrono_literals;

TEST(Poller, ChecksOncePerIntervalAndStopsMidWait) {
    FakeClock clock;
    Poller poller(clock, 3s, "[test-monitor]");
    std::atomic<int> checks{0};
    long before = clock.SleepCalls();
    ASSERT_TRUE(poller.Start([&] { ++checks; }));
    ASSERT_TRUE(clock.WaitSleepCalls(before));
    EXPECT_FALSE(poller.Start([&] { checks += 100; }));  // one loop at a time

    clock.Advance(2s);  // short of the interval: the loop sleeps on
    EXPECT_EQ(clock.SleepCalls(), before + 1);
    EXPECT_EQ(checks.load(), 0);
    ASSERT_TRUE(clock.AdvanceAndSettle(1s));
    EXPECT_EQ(checks.load(), 1);

    // The loop is asleep for another three fake seconds: Stop must not wait for them.
    EXPECT_TRUE(poller.Stop());
    EXPECT_FALSE(poller.Running());
    EXPECT_FALSE(poller.Stop());
    clock.Advance(10s);
    EXPECT_EQ(checks.load(), 1);
}

TEST(Poller, RestartsAfterStop) {
    FakeClock clock;
    Poller poller(clock, 1s, "[test-monitor]");
    std::atomic<int> checks{0};
    for (int round = 0; round < 2; ++round) {
        long before = clock.SleepCalls();
        ASSERT_TRUE(poller.Start([&] { ++checks; }));
        ASSERT_TRUE(clock.WaitSleepCalls(before));
        ASSERT_TRUE(clock.AdvanceAndSettle(1s));
        EXPECT_TRUE(poller.Stop());
    }
    EXPECT_EQ(checks.load(), 2);
}

}  // namespace
}  // namespace tavro::monitor
