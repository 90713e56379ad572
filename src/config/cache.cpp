/*
 * Counts background cache writes from before they are queued until they end, so that a waiter can
 * sleep until none is left.
 */
#include "config/cache.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "core/runtime.hpp"

namespace tavro::config {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_inFlight = 0;

}  // namespace

namespace detail {

void startCacheWrite(std::function<void()> job) {
    {
        std::lock_guard lk(g_mu);
        // Counted before posting: otherwise a wait begun right after this call could see zero and
        // return while the job is still queued.
        ++g_inFlight;
    }
    boost::asio::post(runtime::Blocking(), [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            log::Warn("[cache] 异步缓存写入失败: {}", e.what());
        }
        std::lock_guard lk(g_mu);
        if (--g_inFlight == 0) g_cv.notify_all();
    });
}

}  // namespace detail

void WaitForCacheWrites() {
    std::unique_lock lk(g_mu);
    g_cv.wait(lk, [] { return g_inFlight == 0; });
}

}  // namespace tavro::config
