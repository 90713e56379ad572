/*
 * Measures a transfer rate over a fixed window while several worker threads move the data. The
 * workers only add to a shared byte counter and record failures in Crew; the calling thread wakes
 * on a timer, a stop or the failure of all workers, samples the counter and decides whether the
 * run ends. Bytes moved during the warm-up are left out by taking a new baseline when it is over.
 * On every normal exit from the loop the workers are stopped and joined before the outcome is
 * returned.
 */
#include "speedtest/timed_transfer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tavro::speedtest {

using Clock = std::chrono::steady_clock;

Error DeadlineError(const Deadline& deadline) {
    return Error(fmt::format("speed test ran past its limit of {}s",
                             std::chrono::duration<double>(deadline.Budget()).count()));
}

Error CancelledError() {
    return Error("speed test cancelled");
}

namespace {

double rate(std::uint64_t bytes, Clock::duration d) {
    double s = std::chrono::duration<double>(d).count();
    return s > 0 ? static_cast<double>(bytes) / s : 0.0;
}

// What the workers share with the sampling loop.
struct Crew {
    std::mutex mu;
    std::condition_variable_any changed;
    // Guarded by mu, as is firstError, which is set whenever this is above 0.
    int failed = 0;
    std::optional<Error> firstError;
};

}  // namespace

tavro::Result<double> RunTimedTransfer(const TransferPlan& plan, const TransferWorker& worker,
                                       const RateReport& report, const Deadline& deadline,
                                       std::stop_token stop) {
    std::atomic<std::uint64_t> moved{0};
    std::stop_source workersStop;
    Crew crew;
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(plan.connections));
    for (int i = 0; i < plan.connections; ++i) {
        workers.emplace_back([&] {
            auto r = worker(moved, workersStop.get_token());
            // Errors after the stop come from requests being cut short, so they are not counted as
            // failures.
            if (r || workersStop.stop_requested()) return;
            {
                std::lock_guard lk(crew.mu);
                ++crew.failed;
                if (!crew.firstError) crew.firstError = r.error();
            }
            crew.changed.notify_all();
        });
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point warmEnd = start + plan.warmup;
    const Clock::time_point end = warmEnd + plan.duration;
    Clock::time_point phaseStart = start;
    std::uint64_t phaseBytes = 0;
    bool measuring = plan.warmup.count() <= 0;
    std::uint64_t lastSeen = 0;
    Clock::time_point lastChange = start;

    tavro::Result<double> outcome = fail("transfer did not run");
    std::unique_lock lk(crew.mu);
    for (Clock::time_point next = start + plan.tick;;) {
        Clock::time_point wake = std::min({next, end, deadline.At()});
        if (!measuring) wake = std::min(wake, warmEnd);
        // Checks the condition before sleeping, so a failure from before the first wait is not
        // missed. One failed worker does not end the run; the others carry on until all have
        // failed.
        crew.changed.wait_until(lk, stop, wake, [&] { return crew.failed == plan.connections; });
        Clock::time_point now = Clock::now();
        std::uint64_t b = moved.load(std::memory_order_relaxed);
        if (b != lastSeen) {
            lastSeen = b;
            lastChange = now;
        }
        if (crew.failed == plan.connections) {
            outcome = std::unexpected(*crew.firstError);
            break;
        }
        if (stop.stop_requested()) {
            outcome = std::unexpected(CancelledError());
            break;
        }
        if (now >= deadline.At()) {
            outcome = std::unexpected(DeadlineError(deadline));
            break;
        }
        if (now - lastChange >= plan.stall) {
            outcome = failf("no data moved for {}s",
                            std::chrono::duration<double>(plan.stall).count());
            break;
        }
        if (!measuring && now >= warmEnd) {
            measuring = true;
            phaseStart = now;
            // Baseline for the final rate: with 30 MB moved at 2 s and 130 MB at 10 s, the result
            // is 100 MB over 8 s, or 12.5 MB/s.
            phaseBytes = b;
        }
        if (now >= end) {
            // Data may have moved in the warm-up alone; that is a failure, not a rate of 0.
            if (b == phaseBytes) {
                outcome = crew.firstError ? tavro::Result<double>(std::unexpected(*crew.firstError))
                                          : fail("no data moved");
            } else {
                outcome = rate(b - phaseBytes, now - phaseStart);
            }
            break;
        }
        // Reports keep to the tick (a wake for the warm-up's end is not one), spaced from the
        // end of the last report rather than from a schedule, so a late wake never brings two
        // reports closer than a tick.
        if (now >= next) {
            // Just after the warm-up the new phase is shorter than a tick, too short for a steady
            // figure, so that report is skipped.
            if (now - phaseStart >= plan.tick && report) {
                // The callback runs unlocked, so a slow one does not hold up a worker that is
                // recording its failure.
                lk.unlock();
                report(rate(b - phaseBytes, now - phaseStart));
                lk.lock();
            }
            next = Clock::now() + plan.tick;
        }
    }
    // Must come before the join: a worker recording a failure needs this mutex, and joining it
    // with the lock held would deadlock.
    lk.unlock();
    workersStop.request_stop();
    workers.clear();  // joins
    return outcome;
}

}  // namespace tavro::speedtest
