// An in-memory path for tests of the multipath connection and the session dialer: it records
// what is written and hands out what the test queues, on the strand it was made for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "q9/multipath.hpp"
#include "q9/ws_path.hpp"

namespace tavro::q9::test {

// The state carries no lock, so calls belong on the strand given to the constructor. A waiting
// ReadMessage sleeps on a timer, and Deliver, Eof and Close change the state first and then cancel
// that timer to wake it.
class FakePath : public WSAdapter {
  public:
    explicit FakePath(Strand s, std::string name) : strand_(s), signal_(s), name_(std::move(name)) {
        // An expiry at the end of time means the timer serves purely as a signal: a wait on it
        // ends through cancel, not by running out.
        signal_.expires_at(std::chrono::steady_clock::time_point::max());
    }

    asio::awaitable<Result<std::vector<std::uint8_t>>> ReadMessage() override {
        // A wake-up says only that something changed, so the conditions are tested again. A cancel
        // with nobody waiting is not lost either, as the next read sees the queue or flag before
        // it sleeps.
        while (incoming_.empty() && !closed_ && !eof_) {
            co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
            signal_.expires_at(std::chrono::steady_clock::time_point::max());
        }
        // The queue goes before the flags: two messages followed by Eof give two successful reads,
        // then kPathEOF.
        if (!incoming_.empty()) {
            auto m = std::move(incoming_.front());
            incoming_.pop_front();
            co_return m;
        }
        if (eof_) co_return fail(kPathEOF);
        co_return fail("use of closed network connection");
    }
    asio::awaitable<Result<void>> WriteMessage(std::span<const std::uint8_t> msg) override {
        if (closed_ || failWrites) co_return fail("write: broken pipe");
        written.emplace_back(msg.begin(), msg.end());
        log->push_back(name_ + ":" + std::to_string(msg.size()));
        co_return Result<void>{};
    }
    asio::awaitable<bool> Flush(std::chrono::milliseconds) override {
        ++flushes;
        log->push_back(name_ + ":flush");
        co_return flushOk;
    }
    void Close() override {
        closed_ = true;
        signal_.cancel();
    }
    void SetRTTCallback(RTTCallback cb) override { rtt_ = std::move(cb); }
    std::string RemoteAddr() const override { return name_; }

    void Deliver(std::vector<std::uint8_t> m) {
        incoming_.push_back(std::move(m));
        signal_.cancel();
    }
    void Eof() {
        eof_ = true;
        signal_.cancel();
    }
    void Rtt(Nanos d) {
        if (rtt_) rtt_(d);
    }
    bool closed() const { return closed_; }

    std::vector<std::vector<std::uint8_t>> written;
    // Held by shared pointer so that several paths can be given one log, which then shows the
    // order across them. A five-byte write on path "a" adds "a:5", a flush "a:flush".
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    bool failWrites = false;
    bool flushOk = true;
    int flushes = 0;

  private:
    Strand strand_;
    asio::steady_timer signal_;
    std::string name_;
    std::deque<std::vector<std::uint8_t>> incoming_;
    bool closed_ = false, eof_ = false;
    RTTCallback rtt_;
};

}  // namespace tavro::q9::test
