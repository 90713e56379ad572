/*
 * Runs the service body on its own thread, which calls the init hook and then waits on cv_ until
 * exitClosed_ is set. Stop calls the cleanup hook on the caller's thread, sets the flag and joins;
 * the destructor sets the flag and joins without any cleanup. mu_ guards both flags.
 */
#include "app/program.hpp"

#include <csignal>

#include "app/error_reporting.hpp"
#include "app/process_exit.hpp"
#include "app/service.hpp"
#include "core/log.hpp"

namespace tavro::app {

Program::Program() : service_(std::make_unique<Service>()) {
    hooks_.init = [s = service_.get()] { s->Init(); };
    hooks_.cleanup = [s = service_.get()] { s->Cleanup(); };
}

Program::Program(Hooks hooks) : hooks_(std::move(hooks)) {}

Program::~Program() {
    {
        std::lock_guard lk(mu_);
        exitClosed_ = true;
    }
    cv_.notify_all();
    if (body_.joinable()) body_.join();
}

Result<> Program::Start() {
    log::Info("正在启动控制服务器...");
    {
        std::lock_guard lk(mu_);
        exitCreated_ = true;
        exitClosed_ = false;
    }
    body_ = std::thread([this] { GuardFault([this] { run(); }); });
    return {};
}

void Program::run() {
    log::Info("初始化 Desktop 模块...");
    if (hooks_.init) hooks_.init();
    log::Info("Desktop WebSocket 服务器已启动（由 ipc.Init() 启动）");
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return exitClosed_; });
}

Result<> Program::Stop() {
    log::Info("正在关闭服务...");
    // Cleanup comes before the join because the body may still be inside init: Service::Cleanup
    // asks Init to give up, whereas a join alone would wait for it to run its course.
    if (hooks_.cleanup) hooks_.cleanup();
    {
        std::lock_guard lk(mu_);
        if (exitCreated_ && !exitClosed_) exitClosed_ = true;
    }
    cv_.notify_all();
    // A thread cannot join itself, so a Stop called from the body leaves the join to the
    // destructor.
    if (body_.joinable() && body_.get_id() != std::this_thread::get_id()) body_.join();
    log::Info("服务已关闭");
    return {};
}

Result<> RunUnderSignals(Program& program) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Both signals are blocked, so one that arrives during Start stays pending until sigwait takes
    // it.
    if (auto r = program.Start(); !r) return r;
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // Whatever a transfer, a peer or a bug does, the service manager's stop must end the
    // process: every step of the stop is bounded, and this is the bound of them all.
    std::thread([] {
        std::this_thread::sleep_for(kStopLimit);
        log::Error("[service] stop still running after {} s; ending the process", kStopLimit.count());
        ExitProcess(0);
    }).detach();
    return program.Stop();
}

}  // namespace tavro::app
