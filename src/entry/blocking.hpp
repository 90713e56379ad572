// Runs CPU-heavy or blocking work on the blocking pool and waits for it, so an io thread never
// carries it. Work already on the pool runs in place (waiting on the pool from inside it could
// starve it).
#pragma once

#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/runtime.hpp"

namespace tavro::entry {

template <class F>
auto OnBlockingPool(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto& pool = runtime::Blocking();
    if (pool.get_executor().running_in_this_thread()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto done = task.get_future();
    boost::asio::post(pool, std::move(task));
    return done.get();
}

}  // namespace tavro::entry
