// Notices that the machine slept: between two one-second heartbeats the wall clock moved more
// than 5 s further than the monotonic clock, which stands still while the machine is suspended.
// Comparing the two (rather than looking at the wall clock alone) keeps a busy process that
// missed a few heartbeats from passing for a wake.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "core/clock.hpp"
#include "monitor/callbacks.hpp"
#include "monitor/poller.hpp"

namespace tavro::monitor {

using WakeCallback = std::function<void()>;

class WakeMonitor {
  public:
    static constexpr std::chrono::seconds kHeartbeatInterval{1};
    static constexpr std::chrono::seconds kWakeThreshold{5};

    explicit WakeMonitor(Clock& clock = SystemClock());
    ~WakeMonitor();
    WakeMonitor(const WakeMonitor&) = delete;
    WakeMonitor& operator=(const WakeMonitor&) = delete;

    // The first registration starts the monitor.
    void OnWakeup(WakeCallback callback);
    void Start();
    // Ends the loop and waits for it and for the callbacks it started.
    void Stop();
    // Waits for the callback tasks started so far.
    void WaitCallbacks() { callbacks_.Wait(); }
    bool Running() const { return poller_.Running(); }

  private:
    void heartbeat();
    void check();

    Clock& clock_;
    std::once_flag created_;
    Callbacks callbacks_{{"[power-monitor]", "wake callback", "Wake callback",
                          "System wake detected"}};
    // Written only by the loop (and before it starts); read by it as well.
    std::atomic<long long> lastWallMicros_{0};
    std::atomic<long long> lastMonoNanos_{0};
    Poller poller_;  // last: its loop is stopped before anything it uses goes away
};

}  // namespace tavro::monitor
