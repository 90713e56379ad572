#include "monitor/wake_monitor.hpp"

#include <exception>

#include "core/log.hpp"
#include "monitor/fan_out.hpp"

namespace tavro::monitor {

using namespace std::chrono;

WakeMonitor::WakeMonitor(Clock& clock) : clock_(clock) {}

WakeMonitor::~WakeMonitor() {
    Stop();
}

void WakeMonitor::OnWakeup(WakeCallback callback) {
    if (!callback) {
        log::Warn("[power-monitor] Attempted to register nil callback");
        return;
    }
    std::call_once(created_, [this] {
        log::Debug("[power-monitor] Initializing generic wake monitor");
        heartbeat();
        Start();
        log::Info("[power-monitor] Generic wake monitor initialized and started");
    });
    size_t total = 0;
    {
        std::unique_lock lk(mu_);
        callbacks_.push_back(std::move(callback));
        total = callbacks_.size();
    }
    log::Debug("[power-monitor] Registered wake callback, total callbacks: {}", total);
}

void WakeMonitor::Start() {
    if (running_.exchange(true)) {
        log::Debug("[power-monitor] Monitor already running");
        return;
    }
    log::Info("[power-monitor] Starting generic power monitor");
    heartbeat();
    {
        std::lock_guard lk(threadMu_);
        thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    }
    log::Info("[power-monitor] Generic power monitor started successfully");
}

void WakeMonitor::Stop() {
    std::jthread t;
    {
        std::lock_guard lk(threadMu_);
        t = std::move(thread_);
    }
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
    tasks_.Wait();
}

void WakeMonitor::heartbeat() {
    lastWallMicros_.store(duration_cast<microseconds>(clock_.Now().time_since_epoch()).count());
    lastMonoNanos_.store(duration_cast<nanoseconds>(clock_.Monotonic().time_since_epoch()).count());
}

void WakeMonitor::loop(std::stop_token stop) {
    while (clock_.SleepFor(kHeartbeatInterval, stop)) {
        auto wallGap = duration_cast<nanoseconds>(clock_.Now().time_since_epoch()) -
                       microseconds(lastWallMicros_.load());
        auto monoGap = duration_cast<nanoseconds>(clock_.Monotonic().time_since_epoch()) -
                       nanoseconds(lastMonoNanos_.load());
        if (wallGap - monoGap > kWakeThreshold) {
            log::Info("[power-monitor] System wake detected (time gap: {})",
                      FormatDuration(wallGap));
            notify();
        }
        heartbeat();
    }
    log::Info("[power-monitor] Stop signal received, stopping monitor loop");
    running_.store(false);
}

void WakeMonitor::notify() {
    std::vector<WakeCallback> copy;
    {
        std::shared_lock lk(mu_);
        copy = callbacks_;
    }
    log::Info("[power-monitor] System wake detected, notifying {} callbacks", copy.size());
    FanOut(tasks_, std::move(copy), "[power-monitor]", "wake callback", "Wake callback");
}

namespace {
WakeMonitor& processWakeMonitor() {
    // Never destroyed: its thread may still run while static objects are torn down at exit.
    static auto* m = new WakeMonitor();
    return *m;
}
}  // namespace

void OnWakeup(WakeCallback callback) {
    processWakeMonitor().OnWakeup(std::move(callback));
}

void StopWakeMonitor() {
    processWakeMonitor().Stop();
}

}  // namespace tavro::monitor
