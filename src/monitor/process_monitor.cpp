#include "monitor/process_monitor.hpp"

#include <exception>

#include "core/log.hpp"
#include "monitor/fan_out.hpp"

namespace tavro::monitor {

namespace {
std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

ProcessMonitor::ProcessMonitor(platform::CommandRunner& runner, Clock& clock)
    : runner_(runner), clock_(clock) {}

ProcessMonitor::~ProcessMonitor() {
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

void ProcessMonitor::OnProcessLost(const std::string& name, ProcessLostCallback callback) {
    if (!callback) {
        log::Warn("[process-monitor] Attempted to register nil callback");
        return;
    }
    if (name.empty()) {
        log::Warn("[process-monitor] Process name is empty");
        return;
    }
    std::call_once(created_, [&] {
        log::Debug("[process-monitor] Initializing process monitor for: {}", name);
        name_ = name;
        start();
        log::Info("[process-monitor] Process monitor initialized for: {}", name);
    });
    size_t total = 0;
    {
        std::unique_lock lk(mu_);
        callbacks_.push_back(std::move(callback));
        total = callbacks_.size();
    }
    log::Debug("[process-monitor] Registered process lost callback, total callbacks: {}", total);
}

void ProcessMonitor::start() {
    if (running_.exchange(true)) {
        log::Debug("[process-monitor] Monitor already running");
        return;
    }
    log::Info("[process-monitor] Starting process monitor for: {}", name_);
    {
        std::lock_guard lk(threadMu_);
        thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    }
    log::Info("[process-monitor] Process monitor started successfully");
}

void ProcessMonitor::Stop() {
    if (!running_.exchange(false)) {
        log::Debug("[process-monitor] Monitor already stopped");
        return;
    }
    log::Info("[process-monitor] Stopping process monitor");
    std::jthread t;
    {
        std::lock_guard lk(threadMu_);
        t = std::move(thread_);
    }
    if (t.joinable()) {
        if (t.request_stop()) {
            log::Debug("[process-monitor] Stop signal sent");
        } else {
            log::Debug("[process-monitor] Stop signal already pending");
        }
        t.join();
    }
    tasks_.Wait();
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

void ProcessMonitor::loop(std::stop_token stop) {
    log::Debug("[process-monitor] Starting monitor loop for: {}", name_);
    // Armed while the process was last seen running (or not yet checked): a loss is reported
    // once, then again only after the process has come back.
    bool armed = true;
    while (clock_.SleepFor(kPollInterval, stop)) {
        auto running = isProcessRunning(name_);
        if (!running) {
            log::Error("[process-monitor] Failed to check process: {}", running.error());
            continue;
        }
        if (*running) {
            log::Trace("[process-monitor] Process '{}' is running", name_);
            if (!armed) {
                log::Info("[process-monitor] Process '{}' is running again, watching for its loss",
                          name_);
                armed = true;
            }
            continue;
        }
        if (!armed) {
            log::Trace("[process-monitor] Process '{}' still not running", name_);
            continue;
        }
        log::Warn("[process-monitor] Process '{}' not found, notifying callbacks", name_);
        notify();
        armed = false;
    }
    log::Info("[process-monitor] Stop signal received, stopping monitor loop");
    running_.store(false);
}

void ProcessMonitor::notify() {
    std::vector<ProcessLostCallback> copy;
    {
        std::shared_lock lk(mu_);
        copy = callbacks_;
    }
    log::Info("[process-monitor] Process lost detected, notifying {} callbacks", copy.size());
    FanOut(tasks_, std::move(copy), "[process-monitor]", "process lost callback",
           "Process lost callback");
}

namespace {
ProcessMonitor& processProcessMonitor() {
    // Never destroyed: its thread may still run while static objects are torn down at exit.
    static auto* m = new ProcessMonitor();
    return *m;
}
}  // namespace

void OnProcessLost(const std::string& name, ProcessLostCallback callback) {
    processProcessMonitor().OnProcessLost(name, std::move(callback));
}

void StopProcessMonitor() {
    processProcessMonitor().Stop();
}

}  // namespace tavro::monitor
