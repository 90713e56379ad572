// Polls the interface list every 5 s and tells the rest of the service when the primary
// interface or the set of physical interfaces changed. Callbacks of one event run one after
// another in ascending priority on one task of their own, so a slow callback delays only the
// callbacks after it, never the next poll.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/task_group.hpp"
#include "net/interface.hpp"

namespace tavro::net {

using PrimaryCallback = std::function<void(const Interface&)>;
using PhysicalCallback = std::function<void()>;

class Watcher {
  public:
    static constexpr std::chrono::seconds kPollInterval{5};

    explicit Watcher(InterfaceSource& source, Clock& clock = SystemClock());
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void WatchPrimaryInterfaceChange(int priority, PrimaryCallback callback);
    void WatchPhysicalInterfaceChange(int priority, PhysicalCallback callback);

    // Starts the polling task; `wait` replaces the plain 5 s sleep (the Linux build wakes early
    // on kernel link, address and route notifications).
    using Waiter = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;
    void Start(Waiter wait = nullptr);
    // Ends the polling task and waits for it and for the callback tasks it started.
    void Stop();
    // One round of the loop: primary check, then physical check.
    void Poll();
    void WaitCallbacks() { tasks_.Wait(); }
    // Requested by Stop, so long-running callbacks can give up early.
    std::stop_token Stopping();

  private:
    void checkPrimary();
    void checkPhysical();

    InterfaceSource& source_;
    Clock& clock_;
    std::shared_mutex mu_;
    std::vector<std::pair<int, PrimaryCallback>> primary_;
    std::vector<std::pair<int, PhysicalCallback>> physical_;
    // Touched only by the polling task (or a test driving Poll).
    std::mutex pollMu_;
    std::optional<Interface> lastPrimary_;
    std::vector<Interface> lastPhysical_;
    std::mutex threadMu_;
    std::jthread thread_;
    std::stop_source stopping_;
    TaskGroup tasks_;
};

}  // namespace tavro::net
