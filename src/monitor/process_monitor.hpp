// Watches for a named process (the desktop application) every 5 s with `pgrep -x` and calls the
// loss callbacks when it is gone. After a loss the monitor keeps watching and re-arms once the
// process is seen running again, so an application restarted and quit again is reported again.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "platform/command_runner.hpp"

namespace tavro::monitor {

using ProcessLostCallback = std::function<void()>;

class ProcessMonitor {
  public:
    static constexpr std::chrono::seconds kPollInterval{5};

    explicit ProcessMonitor(platform::CommandRunner& runner = platform::DefaultCommandRunner(),
                            Clock& clock = SystemClock());
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // The first registration fixes the watched name and starts the monitor; later ones only add
    // callbacks.
    void OnProcessLost(const std::string& name, ProcessLostCallback callback);
    // Ends the loop and waits for it and for the callbacks it started.
    void Stop();
    void WaitCallbacks() { tasks_.Wait(); }
    bool Running() const { return running_.load(); }

    Result<bool> isProcessRunning(const std::string& name);

  private:
    void start();
    void loop(std::stop_token stop);
    void notify();

    platform::CommandRunner& runner_;
    Clock& clock_;
    std::once_flag created_;
    std::string name_;
    std::shared_mutex mu_;
    std::vector<ProcessLostCallback> callbacks_;
    std::atomic<bool> running_{false};
    std::mutex threadMu_;
    std::jthread thread_;
    TaskGroup tasks_;
};

// The process-wide monitor.
void OnProcessLost(const std::string& name, ProcessLostCallback callback);
void StopProcessMonitor();

}  // namespace tavro::monitor
