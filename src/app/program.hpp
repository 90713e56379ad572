// The service body handed to the service manager: Start launches the body task (control server
// and monitors) and returns at once; Stop tears everything down and releases the body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.hpp"

namespace tavro::app {

class Service;

class Program {
public:
    struct Hooks {
        std::function<void()> init = nullptr;     // the service's Init
        std::function<void()> cleanup = nullptr;  // the service's Cleanup
    };
    // Runs a Service.
    Program();
    explicit Program(Hooks hooks);
    ~Program();

    Result<> Start();
    Result<> Stop();

private:
    void run();

    std::unique_ptr<Service> service_;
    Hooks hooks_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool exitCreated_ = false;
    bool exitClosed_ = false;
    std::thread body_;
};

// The longest a stop may take from the signal to the end of the process: the server's 5 s for
// plain requests in flight and the 3 s for error reports, with a little to spare.
inline constexpr std::chrono::seconds kStopLimit{10};

// Runs the service in this process: Start, wait for SIGTERM or SIGINT, Stop. The two signals
// must already be blocked in every thread (main does that first).
Result<> RunUnderSignals(Program& program);

}  // namespace tavro::app
