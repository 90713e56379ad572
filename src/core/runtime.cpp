/*
 * Starts two thread pools on first use and stops them on request. Io and Blocking create their
 * pool under g_mu and hand out a reference; the pools are never deleted, so that reference stays
 * valid after Shutdown. RequestStop only signals the shared stop token, while Shutdown ends the
 * threads.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace tavro::runtime {
namespace {

struct IoPool {
    boost::asio::io_context ctx;
    // Without the guard, run() would return as soon as no work is queued, and the threads would
    // end.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ctx.get_executor()};
    std::vector<std::thread> threads;

    IoPool() {
        // One core gives 2 threads and 16 cores give 4; an unknown count is reported as 0 and
        // gives 2.
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
    }
    void stop() {
        guard.reset();
        ctx.stop();
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }
};

std::mutex g_mu;
IoPool* g_io = nullptr;
boost::asio::thread_pool* g_blocking = nullptr;

}  // namespace

boost::asio::io_context& Io() {
    std::lock_guard lk(g_mu);
    if (g_io == nullptr) g_io = new IoPool();
    return g_io->ctx;
}

boost::asio::thread_pool& Blocking() {
    std::lock_guard lk(g_mu);
    // Handlers may wait on downloads or scripts for a long time; enough threads that a few slow
    // requests never hold up quick ones.
    if (g_blocking == nullptr) g_blocking = new boost::asio::thread_pool(16);
    return *g_blocking;
}

namespace {

std::stop_source& stopSource() {
    static std::stop_source source;
    return source;
}

}  // namespace

std::stop_token Stopping() {
    return stopSource().get_token();
}

void RequestStop() {
    stopSource().request_stop();
}

void Shutdown() {
    IoPool* io = nullptr;
    boost::asio::thread_pool* blocking = nullptr;
    {
        // Just the pointers are read under the lock: a handler calling Io() while its thread is
        // being joined would otherwise deadlock.
        std::lock_guard lk(g_mu);
        io = g_io;
        blocking = g_blocking;
    }
    if (io != nullptr) io->stop();
    if (blocking != nullptr) {
        blocking->stop();
        blocking->join();
    }
}

}  // namespace tavro::runtime
