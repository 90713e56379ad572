#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "q9/codec/socks5.hpp"
#include "q9/session.hpp"
#include "unit/q9/hex.hpp"

namespace tavro::q9 {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Hex;

// The session's byte stream, driven by the test: Feed() is what the server sends, Written()
// the frames the session wrote, one entry per write.
class FakeTransport : public FrameTransport {
public:
    explicit FakeTransport(asio::io_context& io) : signal_(io, Clock::time_point::max()) {}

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
        written_.emplace_back(frame.begin(), frame.end());
        co_return Result<void>{};
    }
    void Close() override {
        closed_ = true;
        signal_.cancel();
    }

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
    asio::steady_timer signal_;
    std::deque<std::uint8_t> inbound_;
    std::vector<std::vector<std::uint8_t>> written_;
    std::optional<std::string> readError_;
    bool closed_ = false;
};

std::vector<std::uint8_t> Frame(Cmd cmd, std::uint32_t id, std::string_view payload = {}) {
    auto bytes = Bytes(payload);
    return *EncodeFrame(cmd, id, bytes);
}

class SessionTest : public ::testing::Test {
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

TEST_F(SessionTest, StreamsOpenWithOddIdsFrom3AndWritesAreFramed) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto a = co_await session->OpenStream();
        auto b = co_await session->OpenStream();
        EXPECT_TRUE(a && b);
        if (!a || !b) co_return;
        EXPECT_EQ((*a)->ID(), 3u);
        EXPECT_EQ((*b)->ID(), 5u);
        EXPECT_EQ(session->NumStreams(), 2u);
        auto w = co_await (*a)->Write(kSocks5Greeting);
        EXPECT_EQ(w.value_or(0), 3u);

        std::vector<std::uint8_t> big(70000);
        std::iota(big.begin(), big.end(), 0);
        auto wb = co_await (*b)->Write(big);
        EXPECT_EQ(wb.value_or(0), 70000u);
        auto closed = co_await (*a)->Close();
        EXPECT_TRUE(closed);
        auto again = co_await (*a)->Close();
        EXPECT_FALSE(again);
        if (!again) {
            EXPECT_TRUE(again.error().is(MuxErrc::ClosedPipe));
        }
        EXPECT_EQ(session->NumStreams(), 1u);
    });
    const auto& w = transport->Written();
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[0], Hex("01 00 00 00 03 00 00 00"));
    EXPECT_EQ(w[1], Hex("01 00 00 00 05 00 00 00"));
    EXPECT_EQ(w[2], Hex("01 02 03 00 03 00 00 00 05 01 00"));
    // 70 000 bytes: PSH frames of 32 768, 32 768 and 4 464 bytes, each one write.
    EXPECT_EQ(std::vector<std::uint8_t>(w[3].begin(), w[3].begin() + 8), Hex("01 02 00 80 05 00 00 00"));
    EXPECT_EQ(w[3].size(), 8u + 32768);
    EXPECT_EQ(w[4].size(), 8u + 32768);
    EXPECT_EQ(std::vector<std::uint8_t>(w[5].begin(), w[5].begin() + 8), Hex("01 02 70 11 05 00 00 00"));
    EXPECT_EQ(w[5][8], static_cast<std::uint8_t>(65536 % 256));
    EXPECT_EQ(w[6], Hex("01 01 00 00 03 00 00 00"));
}

TEST_F(SessionTest, ReadsReturnOneFrameAtMostThenEndOfStreamAfterFin) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        auto bytes = Frame(Cmd::PSH, 99, "not ours");  // unknown stream: read and dropped
        for (auto& f : {Frame(Cmd::PSH, 3, "abcdef"), Frame(Cmd::PSH, 3, "gh"), Frame(Cmd::NOP, 0),
                        Frame(Cmd::FIN, 3)}) {
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        // Byte by byte, so frames are reassembled from any split.
        for (auto b : bytes) transport->Feed(std::span(&b, 1));
        co_await Settle();
        { auto text = co_await ReadText(**st, 4); EXPECT_EQ(text, "abcd"); }
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "ef"); }
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "gh"); }
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "error: EOF"); }
        auto late = Bytes("late");
        auto w = co_await (*st)->Write(late);
        EXPECT_FALSE(w);
        if (!w) {
            EXPECT_TRUE(w.error().is(MuxErrc::Eof));
        }
    });
}

TEST_F(SessionTest, ForeignVersionFailsReadsButNotOpens) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        transport->Feed(Hex("02 02 01 00 03 00 00 00 41"));
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "error: invalid protocol"); }
        auto next = co_await session->OpenStream();
        EXPECT_TRUE(next);
    });
}

TEST_F(SessionTest, ReadDeadlineTimesOutAndLeavesTheStreamUsable) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        (*st)->SetReadDeadline(Clock::now() + 30ms);
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "error: timeout"); }
        (*st)->SetReadDeadline({});
        transport->Feed(Frame(Cmd::PSH, 3, "later"));
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "later"); }
    });
}

TEST_F(SessionTest, ReceiveBudgetStopsReadingUntilReadersMakeRoom) {
    MuxConfig cfg;
    cfg.maxReceiveBuffer = 16;
    cfg.maxStreamBuffer = 16;
    Start(cfg);
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        auto third = Frame(Cmd::PSH, 3, "3333333333");
        for (auto& f : {Frame(Cmd::PSH, 3, "1111111111"), Frame(Cmd::PSH, 3, "2222222222"), third}) {
            transport->Feed(f);
            co_await Settle();
        }
        // 20 bytes buffered exceed the budget of 16: the third frame stays unread.
        EXPECT_EQ(transport->Pending(), third.size());
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "1111111111"); }
        co_await Settle();
        EXPECT_EQ(transport->Pending(), 0u);
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "2222222222"); }
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "3333333333"); }
    });
}

TEST_F(SessionTest, KeepAliveSendsNopsAndClosesASilentSession) {
    MuxConfig cfg;
    cfg.keepAliveInterval = 20ms;
    cfg.keepAliveTimeout = 200ms;
    Start(cfg);
    Run([&]() -> asio::awaitable<void> {
        // Frames keep arriving: the session stays.
        for (int i = 0; i < 20; ++i) {
            transport->Feed(Frame(Cmd::NOP, 0));
            co_await Sleep(20ms);
        }
        EXPECT_FALSE(session->IsClosed());
        // Silence: closed between one and two check intervals later.
        co_await Sleep(600ms);
        EXPECT_TRUE(session->IsClosed());
        EXPECT_TRUE(transport->Closed());
        auto open = co_await session->OpenStream();
        EXPECT_FALSE(open);
        if (!open) {
            EXPECT_TRUE(open.error().is(MuxErrc::ClosedPipe));
        }
    });
    std::size_t nops = 0;
    for (const auto& f : transport->Written()) nops += f == Hex("01 03 00 00 00 00 00 00");
    EXPECT_GE(nops, 3u);
}

TEST_F(SessionTest, TransportFailuresReachStreamsAndOpens) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        transport->FailReads("connection reset by peer");
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "error: connection reset by peer"); }
        auto open = co_await session->OpenStream();
        EXPECT_FALSE(open);
        if (!open) {
            EXPECT_EQ(open.error().message, "connection reset by peer");
        }
    });
}

TEST_F(SessionTest, WriteFailureEndsWritesAndOpens) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        transport->failWrites_ = true;
        auto x = Bytes("x");
        auto w = co_await (*st)->Write(x);
        EXPECT_FALSE(w);
        if (!w) {
            EXPECT_EQ(w.error().message, "broken pipe");
        }
        auto open = co_await session->OpenStream();
        EXPECT_FALSE(open);
        if (!open) {
            EXPECT_EQ(open.error().message, "broken pipe");
        }
    });
}

TEST_F(SessionTest, CloseEndsStreamsAndTheTransport) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        session->Close();
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "error: io: read/write on closed pipe"); }
        EXPECT_TRUE(transport->Closed());
        EXPECT_TRUE(session->IsClosed());
        EXPECT_EQ(session->NumStreams(), 0u);
    });
}

TEST(MuxConfigTest, ChecksLimits) {
    EXPECT_TRUE(VerifyConfig(MuxConfig{}));
    auto bad = [](auto mutate) {
        MuxConfig c;
        mutate(c);
        return !VerifyConfig(c);
    };
    EXPECT_TRUE(bad([](MuxConfig& c) { c.keepAliveInterval = 0ms; }));
    EXPECT_TRUE(bad([](MuxConfig& c) { c.keepAliveTimeout = 1ms; }));
    EXPECT_TRUE(bad([](MuxConfig& c) { c.maxFrameSize = 65536; }));
    EXPECT_TRUE(bad([](MuxConfig& c) { c.maxFrameSize = 0; }));
    EXPECT_TRUE(bad([](MuxConfig& c) { c.maxStreamBuffer = c.maxReceiveBuffer + 1; }));
}

}  // namespace
}  // namespace tavro::q9
