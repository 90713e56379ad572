// Tasks of their own for callbacks: each Spawn runs on a new thread, so a blocking callback
// delays nobody else, and the owner can still wait for every task it started before shutting
// down (no thread outlives its owner).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tavro {

class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { Wait(); }

    // An exception escaping `fn` is logged and swallowed: a task never ends the process.
    void Spawn(std::function<void()> fn);
    // Joins every task started so far, including those they start. Never call from a task of
    // this group.
    void Wait();

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::list<Task> tasks_;
};

}  // namespace tavro
