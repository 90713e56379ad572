/*
 * Drives a WakeMonitor from a fake clock and counts how often its wakeup callbacks run. A wake
 * shows as wall time running ahead of the heartbeat, so the tests step the wall clock alone,
 * advance both clocks by one heartbeat, wait for the callbacks, and then read the counters and the
 * captured log. The last test covers the duration text.
 */
#include "monitor/wake_monitor.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace tavro::monitor {
namespace {

using namespace std::chrono_literals;

struct WakeFixture : ::testing::Test {
    FakeClock clock;
    std::atomic<int> wakes{0};
    // Declared last so that it is destroyed first: the callback registered in SetUp increments
    // wakes through this.
    WakeMonitor monitor{clock};

    void SetUp() override {
        // The count is read before OnWakeup because registering starts the loop; read afterwards,
        // it could already include the sleep that WaitSleepCalls has to see.
        long before = clock.SleepCalls();
        monitor.OnWakeup([this] { ++wakes; });
        ASSERT_TRUE(clock.WaitSleepCalls(before));  // the loop is waiting for its first tick
    }
    // One heartbeat after the wall clock moved `step` on its own.
    void tickAfterStep(std::chrono::seconds step) {
        clock.StepWall(step);
        ASSERT_TRUE(clock.AdvanceAndSettle(1s));
        monitor.WaitCallbacks();
    }
};

TEST_F(WakeFixture, ClockStepsAtAndBelowThresholdAreNotWakes) {
    tavro::test::ScopedLogCapture log;
    // With the 1 s heartbeat added, wall time moves 1, 4 and 6 s here. A 5 s step is still
    // ignored, the 6 s step of the next test is not.
    for (auto step : {0s, 3s, 5s}) tickAfterStep(step);
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_FALSE(log->Contains("System wake detected"));
}

TEST_F(WakeFixture, SixSecondStepIsOneWake) {
    tavro::test::ScopedLogCapture log;
    tickAfterStep(6s);
    EXPECT_EQ(wakes.load(), 1);
    // The logged gap is the whole wall time since the last tick: the 6 s step plus the 1 s
    // heartbeat.
    EXPECT_TRUE(log->Contains("[power-monitor] System wake detected (time gap: 7s)"));
    tickAfterStep(0s);
    EXPECT_EQ(wakes.load(), 1);
}

TEST_F(WakeFixture, TenMinutesAsleepIsExactlyOneWake) {
    tavro::test::ScopedLogCapture log;
    tickAfterStep(600s);
    for (int i = 0; i < 5; ++i) tickAfterStep(0s);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(log->Contains("[power-monitor] System wake detected (time gap: 10m1s)"));
    EXPECT_TRUE(log->Contains("[power-monitor] System wake detected, notifying 1 callbacks"));
}

TEST_F(WakeFixture, StalledProcessIsNotAWake) {
    // Both clocks moved 7 s: the process was not scheduled, the machine did not sleep.
    ASSERT_TRUE(clock.AdvanceAndSettle(7s));
    monitor.WaitCallbacks();
    EXPECT_EQ(wakes.load(), 0);
}

TEST_F(WakeFixture, EveryCallbackRunsWhenOneFails) {
    tavro::test::ScopedLogCapture log;
    std::atomic<int> after{0};
    monitor.OnWakeup([] { throw std::runtime_error("boom"); });
    monitor.OnWakeup([&] { ++after; });
    tickAfterStep(30s);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(after.load(), 1);
    // Callbacks are numbered from 0 in order of registration: SetUp's is 0, the throwing one 1 and
    // the counting one 2.
    EXPECT_TRUE(log->Contains("[power-monitor] Wake callback 1 panicked: boom"));
    EXPECT_TRUE(log->Contains("[power-monitor] Executing wake callback 2"));
    // The monitor survives and reports the next wake too.
    tickAfterStep(30s);
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(after.load(), 2);
}

TEST(WakeMonitor, NilCallbackIsRefusedAndStartsNothing) {
    tavro::test::ScopedLogCapture log;
    FakeClock clock;
    WakeMonitor monitor{clock};
    monitor.OnWakeup(nullptr);
    EXPECT_TRUE(log->Contains("[power-monitor] Attempted to register nil callback"));
    EXPECT_FALSE(monitor.Running());
}

TEST(FormatDuration, GoStyle) {
    // Values under one second take a smaller unit instead of a fraction, while 3600 s keeps its
    // zero minutes and seconds.
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    } cases[] = {{0ns, "0s"},       {7s, "7s"},        {1500ms, "1.5s"},
                 {601s, "10m1s"},   {3600s, "1h0m0s"}, {250ms, "250ms"},
                 {1500us, "1.5ms"}, {999ns, "999ns"},  {6000123us, "6.000123s"}};
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
}

}  // namespace
}  // namespace tavro::monitor
