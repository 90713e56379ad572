// The callbacks registered with one monitor. When the monitor notices its event each callback
// runs on a task of its own, so a slow or failing callback neither delays the monitor nor the
// other callbacks; a callback that throws is logged by number.
#pragma once

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/task_group.hpp"

namespace tavro::monitor {

class Callbacks {
  public:
    // How log lines name things: `prefix` is the monitor's ("[power-monitor]"), `what` names one
    // callback in the middle of a sentence ("wake callback") and `What` at its start ("Wake
    // callback"); `event` is what the monitor noticed ("System wake detected").
    struct Names {
        std::string_view prefix, what, What, event;
    };

    explicit Callbacks(Names names) : names_(names) {}

    void Add(std::function<void()> callback);
    // Starts every callback registered so far.
    void Notify();
    // Waits for the callbacks started so far.
    void Wait() { tasks_.Wait(); }

  private:
    const Names names_;
    std::shared_mutex mu_;
    std::vector<std::function<void()>> list_;
    TaskGroup tasks_;
};

}  // namespace tavro::monitor
