/*
 * Compares the current interfaces with those of the previous poll and runs the registered
 * callbacks when they differ. Start's thread calls Poll, which runs both checks, and a check that
 * finds a change hands a copy of its callback list to a separate task. One mutex guards the
 * callback lists, one serialises polls and the state they remember, and one guards the thread and
 * its stop source.
 */
#include "net/watcher.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "core/log.hpp"

namespace tavro::net {

namespace {

template <class Fn>
void runContained(const char* what, int priority, Fn&& fn) {
    // One failing callback must not keep the later ones of the same event from running.
    try {
        fn();
    } catch (const std::exception& e) {
        log::Error("[network] {} callback (priority {}) failed: {}", what, priority, e.what());
    } catch (...) {
        log::Error("[network] {} callback (priority {}) failed", what, priority);
    }
}

// Compares position by position, so the same interfaces in another order count as a change. Fields
// other than index, address and name are ignored.
bool samePhysical(const std::vector<Interface>& a, const std::vector<Interface>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Index != b[i].Index || a[i].IP != b[i].IP || a[i].Name != b[i].Name) return false;
    }
    return true;
}

}  // namespace

Watcher::Watcher(InterfaceSource& source, Clock& clock) : source_(source), clock_(clock) {}

Watcher::~Watcher() {
    Stop();
}

void Watcher::WatchPrimaryInterfaceChange(int priority, PrimaryCallback callback) {
    std::unique_lock lk(mu_);
    primary_.emplace_back(priority, std::move(callback));
}

void Watcher::WatchPhysicalInterfaceChange(int priority, PhysicalCallback callback) {
    {
        std::unique_lock lk(mu_);
        physical_.emplace_back(priority, std::move(callback));
    }
    log::Debug("[network] Registered physical interface change callback with priority {}",
               priority);
}

void Watcher::Start(Waiter wait) {
    std::lock_guard lk(threadMu_);
    // A second Start while running does nothing. After Stop the thread member is empty, so the
    // watcher can be started again, with a new stop source because a requested stop cannot be
    // withdrawn.
    if (thread_.joinable()) return;
    stopping_ = std::stop_source();
    if (!wait) {
        wait = [this](std::chrono::nanoseconds d, std::stop_token st) {
            return clock_.SleepFor(d, st);
        };
    }
    // The wait comes first, so the first check happens one wait after Start. A wait that returns
    // false ends the loop.
    thread_ = std::jthread([this, wait = std::move(wait)](std::stop_token st) {
        while (wait(kPollInterval, st)) Poll();
    });
}

std::stop_token Watcher::Stopping() {
    std::lock_guard lk(threadMu_);
    return stopping_.get_token();
}

void Watcher::Stop() {
    // The thread is moved out and joined without the lock, so a callback that calls Stopping is
    // not blocked while Stop waits.
    std::jthread t;
    {
        std::lock_guard lk(threadMu_);
        t = std::move(thread_);
        stopping_.request_stop();
    }
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
    // Waited for after the join, because until then the polling thread could still start new
    // tasks.
    tasks_.Wait();
}

void Watcher::Poll() {
    std::lock_guard lk(pollMu_);
    checkPrimary();
    checkPhysical();
}

void Watcher::checkPrimary() {
    auto current = GetPrimaryInterface(source_);
    if (!current) return;  // nothing to report; the last reported interface stays
    // With nothing reported yet this does not return, so the first primary interface found is
    // reported as a change.
    if (lastPrimary_ && *lastPrimary_ == *current) return;
    std::vector<std::pair<int, PrimaryCallback>> copy;
    {
        std::shared_lock lk(mu_);
        // Callbacks run from this copy without the lock, so one of them may register another. The
        // addition takes part from the next event on.
        copy = primary_;
    }
    tasks_.Spawn([copy = std::move(copy), iface = *current]() mutable {
        // A stable sort keeps registration order among equal priorities: 100, 10, 100 runs as 10,
        // then the first 100, then the second.
        std::stable_sort(copy.begin(), copy.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [prio, cb] : copy) runContained("primary interface", prio, [&] { cb(iface); });
    });
    lastPrimary_ = std::move(current);
}

void Watcher::checkPhysical() {
    auto current = getAllInterfaces(source_);
    // An empty previous list counts as no baseline, so the first poll reports nothing, nor does a
    // poll that follows one without interfaces.
    if (!lastPhysical_.empty() && !samePhysical(lastPhysical_, current)) {
        log::Info("[network] 物理网络接口发生变化，触发重连");
        std::vector<std::pair<int, PhysicalCallback>> copy;
        {
            std::shared_lock lk(mu_);
            copy = physical_;
        }
        tasks_.Spawn([copy = std::move(copy)]() mutable {
            std::stable_sort(copy.begin(), copy.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& [prio, cb] : copy) runContained("physical interface", prio, [&] { cb(); });
        });
    }
    lastPhysical_ = std::move(current);
}

}  // namespace tavro::net
