// Runs each registered callback of a monitor on a task of its own, so a slow or failing callback
// neither delays the monitor nor the other callbacks; a callback that throws is logged by number.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/task_group.hpp"

namespace tavro::monitor {

// `prefix` is the monitor's log prefix ("[power-monitor]"); `what` names one callback in the
// middle of a sentence ("wake callback") and `What` at its start ("Wake callback").
inline void FanOut(TaskGroup& tasks, std::vector<std::function<void()>> callbacks,
                   std::string_view prefix, std::string_view what, std::string_view What) {
    for (std::size_t i = 0; i < callbacks.size(); ++i) {
        tasks.Spawn([i, cb = std::move(callbacks[i]), prefix, what, What] {
            log::Debug("{} Executing {} {}", prefix, what, i);
            try {
                cb();
            } catch (const std::exception& e) {
                log::Error("{} {} {} panicked: {}", prefix, What, i, e.what());
            } catch (...) {
                log::Error("{} {} {} panicked: {}", prefix, What, i, "unknown exception");
            }
        });
    }
}

}  // namespace tavro::monitor
