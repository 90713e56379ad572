/*
 * Compares how far two clocks moved between heartbeats and notifies callbacks_ when the wall clock
 * ran ahead. heartbeat stores both readings; the poller's thread calls check, which measures
 * against them and then stores new ones. Stop ends the poller before it waits for the callbacks,
 * so the loop starts none after the wait.
 */
#include "monitor/wake_monitor.hpp"

#include <exception>

#include "core/log.hpp"

namespace tavro::monitor {

using namespace std::chrono;

WakeMonitor::WakeMonitor(Clock& clock)
    : clock_(clock), poller_(clock, kHeartbeatInterval, "[power-monitor]") {}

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
    callbacks_.Add(std::move(callback));
}

void WakeMonitor::Start() {
    if (poller_.Running()) {
        log::Debug("[power-monitor] Monitor already running");
        return;
    }
    log::Info("[power-monitor] Starting generic power monitor");
    // Fresh readings before the loop starts keep the first check from measuring against zero or
    // against values from before a Stop.
    heartbeat();
    poller_.Start([this] { check(); });
    log::Info("[power-monitor] Generic power monitor started successfully");
}

void WakeMonitor::Stop() {
    poller_.Stop();
    callbacks_.Wait();
}

void WakeMonitor::heartbeat() {
    lastWallMicros_.store(duration_cast<microseconds>(clock_.Now().time_since_epoch()).count());
    lastMonoNanos_.store(duration_cast<nanoseconds>(clock_.Monotonic().time_since_epoch()).count());
}

void WakeMonitor::check() {
    auto wallGap = duration_cast<nanoseconds>(clock_.Now().time_since_epoch()) -
                   microseconds(lastWallMicros_.load());
    auto monoGap = duration_cast<nanoseconds>(clock_.Monotonic().time_since_epoch()) -
                   nanoseconds(lastMonoNanos_.load());
    // After 60 s of sleep the wall gap is about 61 s and the monotonic gap 1 s, so the difference
    // of 60 s counts as a wake. A process stalled for 8 s sees 8 s on both clocks and a difference
    // of 0. Exactly 5 s is not enough.
    if (wallGap - monoGap > kWakeThreshold) {
        log::Info("[power-monitor] System wake detected (time gap: {})", FormatDuration(wallGap));
        callbacks_.Notify();
    }
    heartbeat();
}

}  // namespace tavro::monitor
