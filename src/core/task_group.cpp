/*
 * Runs each callback on its own thread and keeps the threads in a list until they are joined. A
 * task sets its done flag as its last step, Spawn joins the flagged ones, and Wait joins the rest.
 */
#include "core/task_group.hpp"

#include <exception>

#include "core/log.hpp"

namespace tavro {

void TaskGroup::Spawn(std::function<void()> fn) {
    std::list<Task> finished;
    std::lock_guard lk(mu_);
    // Reap tasks that already ended so a long-lived group does not accumulate threads.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
            // The post-increment steps past the node before splice moves it out of tasks_.
            finished.splice(finished.end(), tasks_, it++);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
        try {
            fn();
        } catch (const std::exception& e) {
            log::Error("task failed: {}", e.what());
        } catch (...) {
            log::Error("task failed: unknown exception");
        }
        done->store(true);
    });
    tasks_.push_back(Task{std::move(t), std::move(done)});
    for (auto& f : finished) f.thread.join();
}

void TaskGroup::Wait() {
    // Joining happens without the lock so that a running task can still Spawn; the loop repeats
    // until a swap finds the list empty.
    for (;;) {
        std::list<Task> all;
        {
            std::lock_guard lk(mu_);
            all.swap(tasks_);
        }
        if (all.empty()) return;
        for (auto& t : all) {
            if (t.thread.joinable()) t.thread.join();
        }
    }
}

}  // namespace tavro
