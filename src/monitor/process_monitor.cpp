/*
 * Polls pgrep for one process name and turns the answers into one notification per loss. The first
 * OnProcessLost stores name_ and starts poller_, whose thread calls check; check asks
 * isProcessRunning and decides by armed_ whether to notify callbacks_. On stopping, the poller
 * ends first and the callback tasks are waited for second, as a live loop could still start new
 * ones.
 */
#include "monitor/process_monitor.hpp"

#include <exception>

#include "core/log.hpp"

namespace tavro::monitor {

namespace {
// Cuts whitespace at both ends and keeps it inside: for " 412\n" b is 1 and e is 3, so the three
// characters from index 1 remain.
std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

ProcessMonitor::ProcessMonitor(platform::CommandRunner& runner, Clock& clock)
    : runner_(runner), poller_(clock, kPollInterval, "[process-monitor]") {}

ProcessMonitor::~ProcessMonitor() {
    poller_.Stop();
    callbacks_.Wait();
}

void ProcessMonitor::OnProcessLost(const std::string& name, ProcessLostCallback callback) {
    if (!callback) {
        log::Warn("[process-monitor] Attempted to register nil callback");
        return;
    }
    if (name.empty()) {
        log::Warn("[process-monitor] Process name is empty");
        return;
    }
    // name_ is written once, before the loop starts, so check reads it without a lock. The flag
    // stays spent after Stop: a later registration adds its callback but does not restart the
    // loop.
    std::call_once(created_, [&] {
        log::Debug("[process-monitor] Initializing process monitor for: {}", name);
        name_ = name;
        start();
        log::Info("[process-monitor] Process monitor initialized for: {}", name);
    });
    callbacks_.Add(std::move(callback));
}

void ProcessMonitor::start() {
    log::Info("[process-monitor] Starting process monitor for: {}", name_);
    poller_.Start([this] { check(); });
    log::Debug("[process-monitor] Starting monitor loop for: {}", name_);
    log::Info("[process-monitor] Process monitor started successfully");
}

void ProcessMonitor::Stop() {
    if (!poller_.Running()) {
        log::Debug("[process-monitor] Monitor already stopped");
        return;
    }
    log::Info("[process-monitor] Stopping process monitor");
    if (!poller_.Stop()) return;  // another Stop got there first
    callbacks_.Wait();
    log::Info("[process-monitor] Process monitor stopped");
}

Result<bool> ProcessMonitor::isProcessRunning(const std::string& name) {
    if (name.empty()) return fail("process name is empty");
    auto r = runner_.Run("pgrep", {"-x", name});
    if (!r) {
        log::Error("[process-monitor-darwin] Failed to check process '{}': {}, stderr: {}", name,
                   r.error().message, "");
        return failWrap("failed to execute pgrep", r.error());
    }
    // pgrep exits with 1 when nothing matched, which is a valid answer. Other nonzero statuses are
    // failures of pgrep itself and become an error, so they cannot pass for a lost process.
    if (r->exitStatus == 1) {
        log::Trace("[process-monitor-darwin] Process '{}' not found", name);
        return false;
    }
    if (r->exitStatus != 0) {
        std::string cause = "exit status " + std::to_string(r->exitStatus);
        log::Error("[process-monitor-darwin] Failed to check process '{}': {}, stderr: {}", name,
                   cause, trimmed(r->output));
        return fail("failed to execute pgrep: " + cause);
    }
    std::string pids = trimmed(r->output);
    if (pids.empty()) {
        log::Trace("[process-monitor-darwin] Process '{}' not found (no output)", name);
        return false;
    }
    log::Trace("[process-monitor-darwin] Process '{}' found (PIDs: {})", name, pids);
    return true;
}

void ProcessMonitor::check() {
    auto running = isProcessRunning(name_);
    // A failed check leaves armed_ alone: it counts neither as a loss nor as a return.
    if (!running) {
        log::Error("[process-monitor] Failed to check process: {}", running.error());
        return;
    }
    if (*running) {
        log::Trace("[process-monitor] Process '{}' is running", name_);
        if (!armed_) {
            log::Info("[process-monitor] Process '{}' is running again, watching for its loss",
                      name_);
            armed_ = true;
        }
        return;
    }
    if (!armed_) {
        log::Trace("[process-monitor] Process '{}' still not running", name_);
        return;
    }
    // If successive checks see running, gone, gone, running, gone, this point is reached at the
    // second and the fifth: the third finds armed_ cleared and the fourth sets it again.
    log::Warn("[process-monitor] Process '{}' not found, notifying callbacks", name_);
    callbacks_.Notify();
    armed_ = false;
}

}  // namespace tavro::monitor
