// The loop under every monitor: a thread of its own that runs a check every interval until it is
// stopped. Stopping cancels the wait at once and joins the thread, so no check runs afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"

namespace tavro::monitor {

class Poller {
  public:
    // `prefix` is the owning monitor's log prefix ("[power-monitor]").
    Poller(Clock& clock, std::chrono::nanoseconds interval, std::string_view prefix);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Starts the loop calling `check` after each interval; false when it runs already.
    bool Start(std::function<void()> check);
    // Ends the loop and waits for it; false when it was not running.
    bool Stop();
    bool Running() const { return running_.load(); }

  private:
    Clock& clock_;
    const std::chrono::nanoseconds interval_;
    const std::string prefix_;
    std::atomic<bool> running_{false};
    std::mutex threadMu_;
    std::jthread thread_;
};

}  // namespace tavro::monitor
