#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "q9/codec/socks5.hpp"
#include "q9/session.hpp"
#include "support/q9_mux_harness.hpp"
#include "unit/q9/hex.hpp"

namespace tavro::q9 {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Cat;
using test::Frame;
using test::Hex;

class SessionTest : public test::MuxHarness {};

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

TEST_F(SessionTest, HalfCloseSendsFinAndKeepsReadingUntilThePeersFin) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        EXPECT_TRUE(co_await (*st)->CloseWrite());
        co_await Settle();
        EXPECT_EQ(transport->Written().back(), Frame(Cmd::FIN, 3));
        auto late = Bytes("late");
        auto w = co_await (*st)->Write(late);
        EXPECT_TRUE(!w && w.error().is(MuxErrc::ClosedPipe));
        auto more = co_await (*st)->CloseWrite();
        EXPECT_TRUE(!more && more.error().is(MuxErrc::ClosedPipe));
        // The answer still arrives, then the peer's end of stream ends the stream.
        for (auto& f : {Frame(Cmd::PSH, 3, "reply"), Frame(Cmd::FIN, 3)}) transport->Feed(f);
        co_await Settle();
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "reply"); }
        { auto text = co_await ReadText(**st); EXPECT_EQ(text, "error: EOF"); }
        EXPECT_EQ(session->NumStreams(), 0u);
        auto frames = transport->Written().size();
        EXPECT_TRUE(co_await (*st)->Close());  // releases only: no second FIN
        co_await Settle();
        EXPECT_EQ(transport->Written().size(), frames);
    });
}

TEST_F(SessionTest, ReadChunkTellsWhereAFrameEnds) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        transport->Feed(Cat(Frame(Cmd::PSH, 3, "abcdef"), Frame(Cmd::PSH, 3, "gh")));
        std::vector<std::uint8_t> buf(4);
        std::vector<std::pair<std::size_t, bool>> got;
        for (int i = 0; i < 3; ++i) {
            auto r = co_await (*st)->ReadChunk(buf);
            EXPECT_TRUE(r);
            if (!r) co_return;
            got.emplace_back(r->n, r->frameEnd);
        }
        EXPECT_EQ(got, (std::vector<std::pair<std::size_t, bool>>{{4, false}, {2, true}, {2, true}}));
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

// A frame written while another is still with the transport waits its turn, and a control
// frame queued meanwhile still goes before data queued earlier.
TEST_F(SessionTest, FramesQueuedBehindAWriteInFlightKeepOrderWithControlFirst) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto a = co_await session->OpenStream();
        auto b = co_await session->OpenStream();
        EXPECT_TRUE(a && b);
        if (!a || !b) co_return;
        transport->HoldWrites();
        int done = 0;
        auto write = [&](std::shared_ptr<MuxStream> st, std::string text) -> asio::awaitable<void> {
            auto bytes = Bytes(text);
            auto w = co_await st->Write(bytes);
            EXPECT_EQ(w.value_or(0), bytes.size());
            ++done;
        };
        auto open = [&]() -> asio::awaitable<void> {
            auto c = co_await session->OpenStream();
            EXPECT_TRUE(c);
            ++done;
        };
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, write(*a, "first"), asio::detached);
        co_await Settle();
        asio::co_spawn(ex, write(*b, "second"), asio::detached);
        co_await Settle();
        asio::co_spawn(ex, open(), asio::detached);
        co_await Settle();
        // Only the first frame has reached the transport; the others wait behind it.
        EXPECT_EQ(transport->WritesStarted(), 3u);
        EXPECT_EQ(done, 0);
        transport->ReleaseWrites();
        co_await Settle();
        EXPECT_EQ(done, 3);
    });
    const auto& w = transport->Written();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[2], Frame(Cmd::PSH, 3, "first"));
    EXPECT_EQ(w[3], Frame(Cmd::SYN, 7));
    EXPECT_EQ(w[4], Frame(Cmd::PSH, 5, "second"));
}

// Reads waiting on one stream are served in the order they were made, one frame each.
TEST_F(SessionTest, WaitingReadsAreServedInTurn) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        std::vector<std::string> got;
        auto read = [&]() -> asio::awaitable<void> {
            auto text = co_await ReadText(**st);
            got.push_back(text);
        };
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) asio::co_spawn(ex, read(), asio::detached);
        co_await Settle();
        EXPECT_TRUE(got.empty());
        transport->Feed(Cat(Frame(Cmd::PSH, 3, "one"), Frame(Cmd::PSH, 3, "two")));
        co_await Settle();
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
        transport->Feed(Frame(Cmd::FIN, 3));
        co_await Settle();
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "error: EOF"}));
    });
}

// A session whose I/O context goes away without it being closed must not outlive it: its
// tasks wait on signals of their own, which end with the context like timer waits do.
TEST(MuxSessionLifetimeTest, EndsWithItsIoContext) {
    std::weak_ptr<MuxSession> weak;
    std::weak_ptr<test::FakeTransport> weakTransport;
    {
        asio::io_context io;
        auto transport = std::make_shared<test::FakeTransport>(io);
        auto s = MuxSession::Start(io.get_executor(), transport);
        ASSERT_TRUE(s);
        weak = *s;
        weakTransport = transport;
        io.run_for(20ms);
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(weakTransport.expired());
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
