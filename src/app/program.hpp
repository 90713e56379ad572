// The service body handed to the service manager: Start launches the body task (control server
// and monitors) and returns at once; Stop tears everything down and releases the body.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.hpp"

namespace tavro::app {

class Program {
public:
    struct Hooks {
        std::function<void()> init = nullptr;     // the control server's Init
        std::function<void()> cleanup = nullptr;  // the control server's Cleanup
    };
    Program();
    explicit Program(Hooks hooks);
    ~Program();

    Result<> Start();
    Result<> Stop();

private:
    void run();

    Hooks hooks_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool exitCreated_ = false;
    bool exitClosed_ = false;
    std::thread body_;
};

// Runs the service in this process: Start, wait for SIGTERM or SIGINT, Stop. The two signals
// must already be blocked in every thread (main does that first).
Result<> RunUnderSignals(Program& program);

}  // namespace tavro::app
