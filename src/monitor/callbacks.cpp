/*
 * Keeps a list of callbacks and runs each as a task when Notify is called. Notify copies the list
 * under a shared lock and spawns from the copy with mu_ released, so a callback may itself call
 * Add; one added meanwhile waits for the next Notify.
 */
#include "monitor/callbacks.hpp"

#include <exception>
#include <mutex>

#include "core/log.hpp"

namespace tavro::monitor {

void Callbacks::Add(std::function<void()> callback) {
    std::size_t total = 0;
    {
        std::unique_lock lk(mu_);
        list_.push_back(std::move(callback));
        total = list_.size();
    }
    log::Debug("{} Registered {}, total callbacks: {}", names_.prefix, names_.what, total);
}

void Callbacks::Notify() {
    std::vector<std::function<void()>> copy;
    {
        std::shared_lock lk(mu_);
        copy = list_;
    }
    log::Info("{} {}, notifying {} callbacks", names_.prefix, names_.event, copy.size());
    for (std::size_t i = 0; i < copy.size(); ++i) {
        // Exceptions are caught inside the task so that none leaves it. The index is the
        // zero-based order of registration, so it means the same callback in every round.
        tasks_.Spawn([i, cb = std::move(copy[i]), n = names_] {
            log::Debug("{} Executing {} {}", n.prefix, n.what, i);
            try {
                cb();
            } catch (const std::exception& e) {
                log::Error("{} {} {} panicked: {}", n.prefix, n.What, i, e.what());
            } catch (...) {
                log::Error("{} {} {} panicked: {}", n.prefix, n.What, i, "unknown exception");
            }
        });
    }
}

}  // namespace tavro::monitor
