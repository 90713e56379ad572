// In-memory harness for the q9 multiplexer session: a transport the test feeds and inspects,
// and a fixture that runs coroutine test bodies beside the session's own tasks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "q9/codec/frame.hpp"
#include "q9/session.hpp"
#include "unit/q9/hex.hpp"

namespace tavro::q9::test {

using namespace std::chrono_literals;

// The session's byte stream, driven by the test: Feed() is what the server sends, Written()
// the frames the session wrote, one entry per write.
class FakeTransport : public FrameTransport {
  public:
    explicit FakeTransport(asio::io_context& io)
        : signal_(io, Clock::time_point::max()), gate_(io, Clock::time_point::max()) {}

    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
        for (;;) {
            if (!inbound_.empty()) {
                std::size_t n = std::min(buf.size(), inbound_.size());
                std::copy_n(inbound_.begin(), n, buf.begin());
                inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(n));
                co_return n;
            }
            if (closed_) co_return std::unexpected(Error("use of closed network connection"));
            if (readError_) co_return std::unexpected(Error(*readError_));
            co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    asio::awaitable<Result<void>> WriteFrame(std::span<const std::uint8_t> frame) override {
        if (closed_) co_return std::unexpected(Error("use of closed network connection"));
        if (failWrites_) co_return std::unexpected(Error("broken pipe"));
        ++writesStarted_;
        while (holdWrites_ && !closed_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        written_.emplace_back(frame.begin(), frame.end());
        co_return Result<void>{};
    }
    void Close() override {
        closed_ = true;
        signal_.cancel();
        gate_.cancel();
    }
    // Writes wait, as on a path whose peer reads slowly, until ReleaseWrites.
    void HoldWrites() { holdWrites_ = true; }
    void ReleaseWrites() {
        holdWrites_ = false;
        gate_.cancel();
    }
    // Writes begun, held ones included.
    std::size_t WritesStarted() const { return writesStarted_; }

    void Feed(std::span<const std::uint8_t> bytes) {
        inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
        signal_.cancel();
    }
    void FailReads(std::string why) {
        readError_ = std::move(why);
        signal_.cancel();
    }
    std::size_t Pending() const { return inbound_.size(); }
    const std::vector<std::vector<std::uint8_t>>& Written() const { return written_; }
    bool Closed() const { return closed_; }
    bool failWrites_ = false;

  private:
    asio::steady_timer signal_, gate_;
    bool holdWrites_ = false;
    std::size_t writesStarted_ = 0;
    std::deque<std::uint8_t> inbound_;
    std::vector<std::vector<std::uint8_t>> written_;
    std::optional<std::string> readError_;
    bool closed_ = false;
};

inline std::vector<std::uint8_t> Frame(Cmd cmd, std::uint32_t id, std::string_view payload = {}) {
    auto bytes = Bytes(payload);
    return *EncodeFrame(cmd, id, bytes);
}

// A session on a FakeTransport, driven from coroutine test bodies on one io_context.
class MuxHarness : public ::testing::Test {
  protected:
    void Start(MuxConfig cfg = {}) {
        transport = std::make_shared<FakeTransport>(io);
        auto s = MuxSession::Start(io.get_executor(), transport, cfg);
        ASSERT_TRUE(s) << s.error().message;
        session = *s;
    }
    void TearDown() override {
        if (session) session->Close();
        io.restart();
        io.run_for(1s);
    }
    // Runs a coroutine body to its end (the session's own tasks keep running meanwhile).
    void Run(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        std::exception_ptr error;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            error = e;
            done = true;
            io.stop();
        });
        io.restart();
        io.run_for(10s);
        ASSERT_TRUE(done) << "coroutine did not finish";
        if (error) std::rethrow_exception(error);
    }
    asio::awaitable<void> Sleep(Clock::duration d) {
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Lets the session's tasks run until nothing is left to do right now.
    asio::awaitable<void> Settle() { co_await Sleep(5ms); }

    asio::awaitable<std::string> ReadText(MuxStream& st, std::size_t max = 1024) {
        std::vector<std::uint8_t> buf(max);
        auto r = co_await st.Read(buf);
        if (!r) co_return "error: " + r.error().message;
        co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }

    asio::io_context io;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<MuxSession> session;
};

}  // namespace tavro::q9::test
