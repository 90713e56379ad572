/*
 * Drives a ProcessMonitor with a fake clock and scripted pgrep results, so the five-second
 * interval passes without real waiting. Each poll queues one answer, advances the clock and waits
 * for callbacks, after which the loss counter can be read. The tests pin down that a loss is
 * reported once until the process is seen again, and that a failed check is not a loss. start()
 * has to come before poll(), because the loop must already be asleep when the clock moves.
 */
#include "monitor/process_monitor.hpp"

#include <atomic>
#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace tavro::monitor {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;

// pgrep answers taken from a script, one per poll; an exhausted script means "running".
struct ProcessFixture : ::testing::Test {
    FakeClock clock;
    platform::FakeCommandRunner runner;
    // Guards answers, which poll() fills from the test's thread while the responder drains it from
    // the monitor's loop.
    std::mutex mu;
    std::deque<CommandResult> answers;
    std::atomic<int> losses{0};
    // Declared last so that it is destroyed first, while the clock, runner, queue and counter used
    // by its loop and callbacks still exist.
    ProcessMonitor monitor{runner, clock};

    void SetUp() override {
        runner.SetResponder([this](const platform::FakeCommandRunner::Call&) {
            std::lock_guard lk(mu);
            if (answers.empty()) return Result<CommandResult>(CommandResult{0, "4242\n"});
            auto a = answers.front();
            answers.pop_front();
            return Result<CommandResult>(a);
        });
    }
    void start() {
        // Read before registering, because registering starts the loop. A count taken afterwards
        // could already include the first sleep, and the wait below would then expect a second one
        // that cannot come until the clock moves.
        long before = clock.SleepCalls();
        monitor.OnProcessLost("tavro-desktop", [this] { ++losses; });
        ASSERT_TRUE(clock.WaitSleepCalls(before));
    }
    void poll(CommandResult answer) {
        {
            // The inner block releases the lock before the clock advances; otherwise the responder
            // would block on it while this thread waits for the loop to settle.
            std::lock_guard lk(mu);
            answers.push_back(std::move(answer));
        }
        ASSERT_TRUE(clock.AdvanceAndSettle(5s));
        monitor.WaitCallbacks();
    }
};

const CommandResult kRunning{0, "4242\n"};
const CommandResult kGone{1, ""};

TEST_F(ProcessFixture, RunsPgrepExactlyEveryFiveSeconds) {
    start();
    poll(kRunning);
    // One poll gives exactly one command line, so starting the monitor does not itself run a
    // check.
    EXPECT_EQ(runner.Lines(), std::vector<std::string>{"pgrep -x tavro-desktop"});
    EXPECT_EQ(losses.load(), 0);
}

TEST_F(ProcessFixture, StatusOneIsLossReportedOnce) {
    tavro::test::ScopedLogCapture log;
    start();
    poll(kRunning);
    poll(kGone);
    EXPECT_EQ(losses.load(), 1);
    EXPECT_TRUE(
        log->Contains("[process-monitor] Process 'tavro-desktop' not found, notifying callbacks"));
    EXPECT_TRUE(log->Contains("[process-monitor] Process lost detected, notifying 1 callbacks"));
    poll(kGone);
    poll(kGone);
    EXPECT_EQ(losses.load(), 1);
}

TEST_F(ProcessFixture, EmptyOutputCountsAsNotRunning) {
    start();
    // Status 0 alone is not enough: output of nothing but whitespace is treated as no match.
    poll(CommandResult{0, "  \n"});
    EXPECT_EQ(losses.load(), 1);
}

TEST_F(ProcessFixture, OtherStatusIsLoggedAndIgnored) {
    tavro::test::ScopedLogCapture log;
    start();
    poll(CommandResult{2, "pgrep: invalid option\n"});
    EXPECT_EQ(losses.load(), 0);
    EXPECT_TRUE(
        log->Contains("[process-monitor-darwin] Failed to check process 'tavro-desktop': "
                      "exit status 2, stderr: pgrep: invalid option"));
    EXPECT_TRUE(
        log->Contains("[process-monitor] Failed to check process: failed to execute pgrep: "
                      "exit status 2"));
    // The failed check left the monitor armed, so this miss is still reported.
    poll(kGone);  // the next poll still works
    EXPECT_EQ(losses.load(), 1);
}

TEST_F(ProcessFixture, ReArmsAfterTheProcessComesBack) {
    tavro::test::ScopedLogCapture log;
    start();
    // The first miss counts although the process was never seen running. A running answer then
    // re-arms the report, so gone, running, running, gone makes two losses.
    poll(kGone);  // service started without the desktop application
    EXPECT_EQ(losses.load(), 1);
    poll(kRunning);  // restarted
    poll(kRunning);
    poll(kGone);  // quit again: reported again
    EXPECT_EQ(losses.load(), 2);
    EXPECT_TRUE(monitor.Running());
}

TEST_F(ProcessFixture, EveryCallbackRunsWhenOneFails) {
    tavro::test::ScopedLogCapture log;
    std::atomic<int> last{0};
    start();
    // Callbacks are numbered from zero in registration order: the one from start() is 0, so the
    // log names this one as 1.
    monitor.OnProcessLost("ignored-name", [] { throw std::runtime_error("boom"); });
    monitor.OnProcessLost("ignored-name", [&] { ++last; });
    poll(kGone);
    EXPECT_EQ(losses.load(), 1);
    EXPECT_EQ(last.load(), 1);
    EXPECT_TRUE(log->Contains("[process-monitor] Process lost callback 1 panicked: boom"));
    // Later registrations do not change the watched name.
    for (const auto& line : runner.Lines()) EXPECT_EQ(line, "pgrep -x tavro-desktop");
}

TEST_F(ProcessFixture, StopEndsTheLoopAndSecondStopReportsAlreadyStopped) {
    tavro::test::ScopedLogCapture log;
    start();
    monitor.Stop();
    EXPECT_FALSE(monitor.Running());
    EXPECT_TRUE(log->Contains("[process-monitor] Stop signal sent"));
    EXPECT_TRUE(log->Contains("[process-monitor] Process monitor stopped"));
    monitor.Stop();
    EXPECT_TRUE(log->Contains("[process-monitor] Monitor already stopped"));
}

TEST_F(ProcessFixture, RefusesNilCallbackAndEmptyName) {
    tavro::test::ScopedLogCapture log;
    monitor.OnProcessLost("tavro-desktop", nullptr);
    monitor.OnProcessLost("", [] {});
    EXPECT_TRUE(log->Contains("[process-monitor] Attempted to register nil callback"));
    EXPECT_TRUE(log->Contains("[process-monitor] Process name is empty"));
    EXPECT_FALSE(monitor.Running());
    // The direct check refuses an empty name itself, returning an error where registration only
    // logs.
    EXPECT_EQ(monitor.isProcessRunning("").error().message, "process name is empty");
}

TEST_F(ProcessFixture, RunnerFailureIsAnError) {
    // Replaces the fixture's scripted responder. The check is called directly, so neither start()
    // nor the clock is needed.
    runner.SetResponder([](const platform::FakeCommandRunner::Call&) -> Result<CommandResult> {
        return fail("fork failed");
    });
    auto r = monitor.isProcessRunning("tavro-desktop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to execute pgrep: fork failed");
}

}  // namespace
}  // namespace tavro::monitor
