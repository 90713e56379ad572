#include "app/process_exit.hpp"

#include <unistd.h>

#include <mutex>

namespace tavro::app {
namespace {

std::mutex g_mu;
std::function<void(int)> g_exitHook;

}  // namespace

std::function<void(int)> ExchangeExitHook(std::function<void(int)> hook) {
    std::lock_guard lk(g_mu);
    std::swap(g_exitHook, hook);
    return hook;
}

void ExitProcess(int status) {
    std::function<void(int)> hook;
    {
        std::lock_guard lk(g_mu);
        hook = g_exitHook;
    }
    if (hook) {
        hook(status);
        return;
    }
    // Log lines are written synchronously, so nothing is lost by skipping static destructors,
    // which would race with threads that are still running.
    ::_exit(status);
}

}  // namespace tavro::app
