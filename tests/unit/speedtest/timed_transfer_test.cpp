#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "speedtest/timed_transfer.hpp"

namespace tavro::speedtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Moves `step` bytes every millisecond until stopped.
TransferWorker steady(std::uint64_t step) {
    // The worker runs until told to stop and then returns success, so the end of the measurement
    // comes from the plan and not from the worker.
    return [step](std::atomic<std::uint64_t>& moved, std::stop_token stop) -> tavro::Result<> {
        while (!stop.stop_requested()) {
            moved += step;
            std::this_thread::sleep_for(1ms);
        }
        return {};
    };
}

// Moves `bytes` at once, then holds its connection open without moving anything.
TransferWorker stallsAfter(std::uint64_t bytes) {
    return [bytes](std::atomic<std::uint64_t>& moved, std::stop_token stop) -> tavro::Result<> {
        moved += bytes;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        // Waits for the stop request alone. Returning earlier would look like a finished
        // connection instead of a stalled one.
        cv.wait(lk, stop, [] { return false; });
        return {};
    };
}

TEST(SpeedtestTimedTransfer, MeasuresAfterWarmupAndReportsNoFasterThanTheTick) {
    // The stall limit and the deadline are both an hour, so neither can end this 800 ms run.
    const TransferPlan plan{.connections = 3, .warmup = 200ms, .duration = 600ms, .stall = 1h, .tick = 100ms};
    std::vector<Clock::time_point> at;
    std::vector<double> rates;
    auto r = RunTimedTransfer(
        plan, steady(1000),
        [&](double bps) {
            at.push_back(Clock::now());
            rates.push_back(bps);
        },
        Deadline(1h), {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GT(*r, 0);
    ASSERT_FALSE(rates.empty());
    for (double bps : rates) EXPECT_GT(bps, 0);
    // Measured between neighbouring callbacks, so the first report has nothing to be compared
    // with.
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], plan.tick) << i;
}

TEST(SpeedtestTimedTransfer, EndsWithAnErrorInsteadOfWaitingOutTheDuration) {
    // Each run would last an hour if the failure did not end it; the suite's time-out catches a
    // run that waits.
    const TransferPlan plan{.connections = 2, .warmup = 0ms, .duration = 1h, .stall = 300ms, .tick = 50ms};
    auto failing = [](std::atomic<std::uint64_t>&, std::stop_token) -> tavro::Result<> {
        return fail("connection refused");
    };
    struct Case {
        const char* what;
        TransferWorker worker;
        std::chrono::milliseconds deadline;
        bool stopFirst;
        std::string error;
    };
    // Each row triggers one ending. The steady workers keep moving bytes, so the 300 ms stall
    // limit stays quiet and the 400 ms deadline is what ends the third run.
    const Case cases[] = {
        {"stall mid-transfer", stallsAfter(64 << 10), 1h, false, "no data moved for 0.3s"},
        {"every connection failed", failing, 1h, false, "connection refused"},
        {"whole-test deadline", steady(10), 400ms, false, "speed test ran past its limit of 0.4s"},
        {"stopped from outside", steady(10), 1h, true, "speed test cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::stop_source stop;
        // The stop is requested before the transfer begins, so this covers a token that is already
        // stopped on entry.
        if (c.stopFirst) stop.request_stop();
        // The deadline is made anew for each case, so time spent in earlier rows doesn't count
        // against it. The empty callback means that no live rates are wanted.
        auto r = RunTimedTransfer(plan, c.worker, {}, Deadline(c.deadline), stop.get_token());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

}  // namespace
}  // namespace tavro::speedtest
