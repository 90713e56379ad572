// Time as the long-lived watchers see it: a wall clock, a monotonic clock that does not count
// suspended time, and an interruptible sleep. The fake lets tests step time deterministically.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

namespace tavro {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point Now() = 0;
    // Must not advance while the machine is suspended, so the wall clock running ahead of it
    // reveals a sleep.
    virtual std::chrono::steady_clock::time_point Monotonic() = 0;
    // Sleeps `d` of monotonic time. Returns false, possibly early, once `stop` is requested.
    virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

Clock& SystemClock();

// Manually driven time. Sleepers wake when Advance moves the monotonic time past their deadline.
class FakeClock : public Clock {
  public:
    FakeClock();
    std::chrono::system_clock::time_point Now() override;
    std::chrono::steady_clock::time_point Monotonic() override;
    bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;

    // Moves both clocks forward, as time passing normally does.
    void Advance(std::chrono::nanoseconds d);
    // Moves only the wall clock: a clock step, or the time a suspended machine slept.
    void StepWall(std::chrono::nanoseconds d);
    // Number of SleepFor calls begun so far.
    long SleepCalls();
    // Waits (in real time, up to `limit`) until more than `count` sleeps have begun: after an
    // Advance this means the sleeper finished its round and is waiting again.
    bool WaitSleepCalls(long count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Advance, then wait for the single sleeper to come back to sleep.
    bool AdvanceAndSettle(std::chrono::nanoseconds d);

  private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point mono_;
    long sleepCalls_ = 0;
};

// Go-style duration text ("1.5s", "10m0s", "250ms"), as log lines show elapsed time.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tavro
