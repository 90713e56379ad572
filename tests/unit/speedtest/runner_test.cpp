/*
 * Checks that a runner carries out submitted speed tests one at a time and that stopping it
 * reaches both the running test and the waiting ones. The tasks are lambdas that use promises to
 * hold each other at known points, so the order of events doesn't depend on sleeps.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "speedtest/runner.hpp"

namespace tavro::speedtest {
namespace {

// The predicate is always false, so only a stop request ends the wait.
void waitForStop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, stop, [] { return false; });
}

TEST(SpeedtestRunner, ASecondTestWaitsForTheFirstAndNeverOverlaps) {
    Runner runner({}, "http://127.0.0.1:9");
    std::promise<void> firstIn, release, secondDone;
    auto released = release.get_future().share();
    std::atomic<int> running{0}, most{0};
    bool waited[2] = {true, false};
    // If two tasks overlapped, running would reach 2 and most would keep that value.
    auto enter = [&] { most = std::max(most.load(), ++running); };

    runner.Submit([&](const TestSetup& setup, bool w) {
        enter();
        waited[0] = w;
        EXPECT_EQ(setup.baseUrl, "http://127.0.0.1:9");
        firstIn.set_value();
        released.wait();
        --running;
    });
    // The second task must be submitted while the first is certainly running; otherwise it might
    // not have to wait and its flag would be false.
    firstIn.get_future().wait();
    runner.Submit([&](const TestSetup&, bool w) {
        enter();
        waited[1] = w;
        --running;
        secondDone.set_value();
    });
    release.set_value();
    secondDone.get_future().wait();
    EXPECT_FALSE(waited[0]);
    EXPECT_TRUE(waited[1]);
    EXPECT_EQ(most, 1);
}

TEST(SpeedtestRunner, StopCancelsTheRunningTestAndThoseWaiting) {
    Runner runner({}, "http://127.0.0.1:9");
    std::promise<void> firstIn;
    std::atomic<bool> secondSawStop{false};
    runner.Submit([&](const TestSetup& setup, bool) {
        firstIn.set_value();
        waitForStop(setup.stop);  // a test only a stop ends
    });
    firstIn.get_future().wait();
    runner.Submit([&](const TestSetup& setup, bool) { secondSawStop = setup.stop.stop_requested(); });
    runner.Stop();  // returns only once both tasks have ended
    EXPECT_TRUE(secondSawStop);
}

}  // namespace
}  // namespace tavro::speedtest
