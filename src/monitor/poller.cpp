/*
 * Runs a check repeatedly on a separate thread. Start and Stop agree through running_, whose
 * exchange under threadMu_ lets one caller win each change, so thread_ is set and taken once per
 * run.
 */
#include "monitor/poller.hpp"

#include "core/log.hpp"

namespace tavro::monitor {

Poller::Poller(Clock& clock, std::chrono::nanoseconds interval, std::string_view prefix)
    : clock_(clock), interval_(interval), prefix_(prefix) {}

Poller::~Poller() {
    Stop();
}

bool Poller::Start(std::function<void()> check) {
    std::lock_guard lk(threadMu_);
    if (running_.exchange(true)) return false;
    thread_ = std::jthread([this, check = std::move(check)](std::stop_token stop) {
        while (clock_.SleepFor(interval_, stop)) check();
        log::Info("{} Stop signal received, stopping monitor loop", prefix_);
    });
    return true;
}

bool Poller::Stop() {
    std::jthread t;
    {
        std::lock_guard lk(threadMu_);
        if (!running_.exchange(false)) return false;
        // Taken out under the lock but joined outside it, so other Start and Stop calls are not
        // held up by a running check. The check must not call Stop, as the thread would then join
        // itself.
        t = std::move(thread_);
    }
    if (t.joinable()) {
        if (t.request_stop()) {
            log::Debug("{} Stop signal sent", prefix_);
        } else {
            log::Debug("{} Stop signal already pending", prefix_);
        }
        t.join();
    }
    return true;
}

}  // namespace tavro::monitor
