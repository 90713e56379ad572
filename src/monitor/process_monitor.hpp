// Watches for a named process (the desktop application) every 5 s with `pgrep -x` and calls the
// loss callbacks when it is gone. After a loss the monitor keeps watching and re-arms once the
// process is seen running again, so an application restarted and quit again is reported again.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "monitor/callbacks.hpp"
#include "monitor/poller.hpp"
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
    void WaitCallbacks() { callbacks_.Wait(); }
    bool Running() const { return poller_.Running(); }

    Result<bool> isProcessRunning(const std::string& name);

  private:
    void start();
    void check();

    platform::CommandRunner& runner_;
    std::once_flag created_;
    std::string name_;
    Callbacks callbacks_{{"[process-monitor]", "process lost callback", "Process lost callback",
                          "Process lost detected"}};
    // Set while the process was last seen running (or not yet checked): a loss is reported
    // once, then again only after the process has come back. Used by the loop alone.
    bool armed_ = true;
    Poller poller_;  // last: its loop is stopped before anything it uses goes away
};

}  // namespace tavro::monitor
