// A wake-up call between the coroutines of one strand.
//
// A timer cancelled as a signal hands its waiter to the I/O pool's shared queue, which wakes an
// idle thread of the pool to run it; on a bulk transfer that meant several hand-overs between
// threads for every frame. This signal puts its waiter on the strand's own queue instead: it
// resumes on the thread that notified, right after the notifier's step, never inside
// `Notify` itself (so a notifier never finds its state changed under it).
//
// Like a timer wait, a notification only wakes who is waiting; a waiter checks its condition
// again after waking. The waiters still pending when their execution context shuts down are
// destroyed then, as pending timer waits would be.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavro::q9 {

class StrandSignal {
  public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    explicit StrandSignal(Strand strand)
        : strand_(std::move(strand)),
          registry_(&boost::asio::use_service<Registry>(
              boost::asio::query(strand_, boost::asio::execution::context))) {
        registry_->add(this);
    }
    ~StrandSignal() { registry_->remove(this); }
    StrandSignal(const StrandSignal&) = delete;
    StrandSignal& operator=(const StrandSignal&) = delete;

    // Waits for the next Notify. On the strand, from a coroutine of the strand.
    boost::asio::awaitable<void> Wait() {
        auto init = [this](auto handler) { waiters_.emplace_back(std::move(handler)); };
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            std::move(init), boost::asio::use_awaitable);
    }

    // Wakes everyone waiting now. On the strand.
    void Notify() {
        if (waiters_.empty()) return;
        std::vector<Waiter> woken;
        woken.swap(waiters_);
        for (auto& w : woken) {
            boost::asio::post(strand_, [h = std::move(w)]() mutable { std::move(h)(); });
        }
    }

  private:
    using Waiter = boost::asio::any_completion_handler<void()>;

    // Keeps every signal of an execution context, so that the waiters still pending at its
    // shutdown are destroyed then (their coroutines may own the objects holding the signals).
    class Registry : public boost::asio::execution_context::service {
      public:
        using key_type = Registry;
        static inline boost::asio::execution_context::id id;
        explicit Registry(boost::asio::execution_context& ctx)
            : boost::asio::execution_context::service(ctx) {}

        void add(StrandSignal* s) {
            std::lock_guard lock(mu);
            signals_.push_back(s);
        }
        void remove(StrandSignal* s) {
            std::vector<Waiter> dropped;  // destroyed after the lock is released
            std::lock_guard lock(mu);
            std::erase(signals_, s);
            dropped.swap(s->waiters_);
        }

      private:
        std::mutex mu;

        void shutdown() override {
            std::vector<Waiter> dropped;
            {
                std::lock_guard lock(mu);
                for (auto* s : signals_) {
                    for (auto& w : s->waiters_) dropped.push_back(std::move(w));
                    s->waiters_.clear();
                }
            }
            // Destroying a waiter ends its coroutine, which may destroy signals: outside the lock.
            dropped.clear();
        }

        std::vector<StrandSignal*> signals_;
    };

    Strand strand_;
    Registry* registry_;
    // Touched on the strand only, and at shutdown, when nothing runs.
    std::vector<Waiter> waiters_;
};

}  // namespace tavro::q9
