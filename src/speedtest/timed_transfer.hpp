// Several connections moving bytes at once for a fixed time: the rate is taken over the time
// after the warm-up, the rate so far is reported every tick, and the run fails when nothing has
// moved for the stall limit, when every connection has failed, or at the test's deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/error.hpp"
#include "speedtest/limits.hpp"

namespace tavro::speedtest {

struct TransferPlan {
    int connections = 1;
    std::chrono::milliseconds warmup{0};
    std::chrono::milliseconds duration{0};
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds tick{0};
};

// One connection's loop: moves bytes, adding each to `moved` as it goes, until `stop` is
// requested (then it returns success) or it fails.
using TransferWorker =
    std::function<tavro::Result<>(std::atomic<std::uint64_t>& moved, std::stop_token stop)>;
// The mean rate so far, bytes per second.
using RateReport = std::function<void(double bytesPerSecond)>;

// Bytes per second over the measured time. Returns when the plan's time is up, or earlier with
// an error; every worker has ended by then.
tavro::Result<double> RunTimedTransfer(const TransferPlan& plan, const TransferWorker& worker,
                                       const RateReport& report, const Deadline& deadline,
                                       std::stop_token stop);

// The error of a test that reached its deadline.
Error DeadlineError(const Deadline& deadline);
// The error of a test stopped from outside (the service is stopping).
Error CancelledError();

}  // namespace tavro::speedtest
