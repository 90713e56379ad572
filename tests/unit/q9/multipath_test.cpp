// The multipath connection over in-memory paths: metrics and ranking, the sticky write path with
// its flush before a planned change, fallback on a failed write, expiry, the state machine and
// the read queue.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "q9/multipath.hpp"
#include "support/fake_path.hpp"

namespace tavro::q9 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using test::FakePath;

TEST(PathMetricsTest, RttSmoothingAndScore) {
    PathMetrics m;
    EXPECT_DOUBLE_EQ(m.Score(), 2.5);  // 500 ms default, no jitter, no failures
    m.RecordRTT(0ns);
    m.RecordRTT(31s);
    EXPECT_FALSE(m.HasValidRTT());
    m.RecordRTT(80ms);
    EXPECT_EQ(m.GetRTT(), 80ms);
    EXPECT_EQ(m.GetJitter(), 40ms);
    m.RecordRTT(160ms);
    EXPECT_EQ(m.GetRTT(), 90ms);
    EXPECT_EQ(m.GetJitter(), 47500us);
    EXPECT_EQ(m.GetLastRTT(), 160ms);

    PathMetrics f;
    f.RecordRTT(100ms);
    f.RecordSuccess();
    f.RecordFailure();
    // The first sample's jitter is half of it; the edge case's zero jitter is this minus 0.3.
    EXPECT_NEAR(f.Score() - 0.3, 0.5 + 0.2 * (std::exp(1.5) - 1), 1e-9);
    EXPECT_DOUBLE_EQ(f.GetSuccessRate(), 0.5);
    f.Reset();
    EXPECT_FALSE(f.HasValidRTT());
    EXPECT_DOUBLE_EQ(f.GetSuccessRate(), 1.0);
}

class MultipathTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakePath> NewPath(std::string name) {
        auto p = std::make_shared<FakePath>(strand, std::move(name));
        p->log = log;
        return p;
    }

    // Lets dispatched work (a path joining on the strand) run.
    void Settle() {
        RunUntil([] { return false; }, 10ms);
    }

    // Runs the io context until `pred` holds or `limit` passes.
    bool RunUntil(std::function<bool()> pred, std::chrono::milliseconds limit = 3s) {
        auto end = std::chrono::steady_clock::now() + limit;
        io.restart();
        while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
        return pred();
    }

    template <class T>
    T Await(std::function<asio::awaitable<T>()> f, std::chrono::milliseconds limit = 5s) {
        std::optional<T> out;
        asio::co_spawn(strand, f(), [&](std::exception_ptr, T v) { out = std::move(v); });
        EXPECT_TRUE(RunUntil([&] { return out.has_value(); }, limit));
        return std::move(*out);
    }

    Result<void> Write(const std::shared_ptr<MultipathConn>& c, Bytes b) {
        return Await<Result<void>>([c, b]() -> asio::awaitable<Result<void>> {
            auto r = co_await c->WriteFrame(b);
            co_return r;
        });
    }

    Result<Bytes> Read(const std::shared_ptr<MultipathConn>& c, std::size_t n) {
        return Await<Result<Bytes>>([c, n]() -> asio::awaitable<Result<Bytes>> {
            Bytes b(n);
            auto r = co_await c->ReadSome(b);
            if (!r) co_return std::unexpected(r.error());
            b.resize(*r);
            co_return b;
        });
    }

    asio::io_context io;
    Strand strand = asio::make_strand(io.get_executor());
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

TEST_F(MultipathTest, RankingPrefersMeasuredThenLowerScoreThenNewer) {
    auto c = MultipathConn::New(strand);
    auto a = NewPath("a"), b = NewPath("b");
    ASSERT_TRUE(c->AddPath(a));
    ASSERT_TRUE(c->AddPath(b));
    Settle();
    // Neither measured, equal scores: the newer path wins.
    ASSERT_TRUE(Write(c, {1}));
    EXPECT_EQ(b->written.size(), 1u);
    // A measured path ranks first however slow it is, but the writer stays where it is until
    // the better path has been better for a while.
    a->Rtt(900ms);
    ASSERT_TRUE(Write(c, {2}));
    EXPECT_EQ(b->written.size(), 2u);
    c->Close();
    RunUntil([] { return false; }, 20ms);
}

TEST_F(MultipathTest, SustainedBetterPathTakesOverAfterAFlush) {
    MultipathOptions o;
    o.switchHold = 50ms;
    auto c = MultipathConn::New(strand, o);
    auto a = NewPath("a"), b = NewPath("b");
    ASSERT_TRUE(c->AddPath(a));
    Settle();
    ASSERT_TRUE(Write(c, {1}));
    ASSERT_TRUE(c->AddPath(b));
    Settle();
    a->Rtt(400ms);
    b->Rtt(20ms);
    ASSERT_TRUE(Write(c, {2}));  // better, but not yet for long enough
    RunUntil([] { return false; }, 80ms);
    ASSERT_TRUE(Write(c, {3}));
    EXPECT_EQ(*log, (std::vector<std::string>{"a:1", "a:1", "a:flush", "b:1"}));
    c->Close();
    RunUntil([] { return false; }, 20ms);
}

TEST_F(MultipathTest, FailedWriteGoesWholeToTheNextPathWithoutFlush) {
    auto c = MultipathConn::New(strand);
    auto a = NewPath("a"), b = NewPath("b");
    ASSERT_TRUE(c->AddPath(a));
    ASSERT_TRUE(c->AddPath(b));
    Settle();
    b->failWrites = true;
    Bytes frame(5000, 7);
    ASSERT_TRUE(Write(c, frame));
    ASSERT_EQ(a->written.size(), 1u);
    EXPECT_EQ(a->written[0], frame);
    EXPECT_EQ(b->flushes, 0);
    EXPECT_EQ(c->ActivePathCount(), 1);
    // The failed path is draining: it takes no more writes.
    b->failWrites = false;
    ASSERT_TRUE(Write(c, {9}));
    EXPECT_EQ(a->written.size(), 2u);
    EXPECT_TRUE(b->written.empty());
    // Every path failing returns the last write error.
    a->failWrites = true;
    auto r = Write(c, {1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write: broken pipe");
    c->Close();
    RunUntil([] { return false; }, 20ms);
}

TEST_F(MultipathTest, ExpiryFlushesThenMovesAndClosesAfterTheDrain) {
    MultipathOptions o;
    o.pathMaxAge = 100ms;
    o.expiryInterval = 50ms;
    o.drainTimeout = 200ms;
    auto c = MultipathConn::New(strand, o);
    auto a = NewPath("a");
    ASSERT_TRUE(c->AddPath(a));
    Settle();
    ASSERT_TRUE(Write(c, {1}));
    auto b = NewPath("b");
    // b joins after a, so it expires later.
    RunUntil([] { return false; }, 60ms);
    ASSERT_TRUE(c->AddPath(b));
    ASSERT_TRUE(RunUntil([&] { return c->ActivePathCount() == 1 && c->PathCount() == 2; }));
    ASSERT_TRUE(Write(c, {2}));
    EXPECT_EQ(*log, (std::vector<std::string>{"a:1", "a:flush", "b:1"}));
    // Drained paths close after the drain time.
    ASSERT_TRUE(RunUntil([&] { return a->closed(); }));
    c->Close();
    RunUntil([] { return false; }, 20ms);
}

TEST_F(MultipathTest, LosingEveryPathRecoversThenDegrades) {
    MultipathOptions o;
    o.recoveryTimeout = 200ms;
    o.degradedRetryInterval = 30ms;
    o.waitPollStep = 10ms;
    auto c = MultipathConn::New(strand, o);
    std::vector<std::pair<MultipathState, MultipathState>> changes;
    std::vector<std::pair<int, int>> shortages;
    std::mutex mu;
    c->SetStateChangeCallback([&](MultipathState f, MultipathState t) {
        std::lock_guard l(mu);
        changes.emplace_back(f, t);
    });
    c->SetPathShortageCallback([&](int a, int t) {
        std::lock_guard l(mu);
        shortages.emplace_back(a, t);
    });
    auto a = NewPath("a");
    ASSERT_TRUE(c->AddPath(a));
    Settle();
    a->Eof();
    ASSERT_TRUE(RunUntil([&] { return c->getState() == MultipathState::Recovering; }));
    EXPECT_EQ(c->PathCount(), 0);
    // A write waits for a path, and a new path lets it through.
    std::optional<Result<void>> pending;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            Bytes b{4, 2};
            pending = co_await c->WriteFrame(b);
        },
        asio::detached);
    RunUntil([] { return false; }, 50ms);
    EXPECT_FALSE(pending);
    auto b = NewPath("b");
    ASSERT_TRUE(c->AddPath(b));
    ASSERT_TRUE(RunUntil([&] { return pending.has_value(); }));
    EXPECT_TRUE(*pending);
    EXPECT_EQ(c->getState(), MultipathState::Normal);
    // Without a path for longer than the recovery time, writes fail at once and the shortage
    // callback repeats until a path comes.
    b->Eof();
    ASSERT_TRUE(RunUntil([&] { return c->getState() == MultipathState::Recovering; }));
    auto r = Write(c, {1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "multipath: no active path available");
    EXPECT_EQ(c->getState(), MultipathState::Degraded);
    {
        std::lock_guard l(mu);
        shortages.clear();
    }
    RunUntil([] { return false; }, 120ms);
    {
        std::lock_guard l(mu);
        EXPECT_GE(shortages.size(), 2u);
    }
    ASSERT_TRUE(Write(c, {1}).error().message == "multipath: no active path available");
    ASSERT_TRUE(c->AddPath(NewPath("c")));
    ASSERT_TRUE(RunUntil([&] { return c->getState() == MultipathState::Normal; }));
    {
        std::lock_guard l(mu);
        using S = MultipathState;
        EXPECT_EQ(changes, (std::vector<std::pair<S, S>>{{S::Normal, S::Recovering},
                                                         {S::Recovering, S::Normal},
                                                         {S::Normal, S::Recovering},
                                                         {S::Recovering, S::Degraded},
                                                         {S::Degraded, S::Normal}}));
    }
    c->Close();
    RunUntil([] { return false; }, 20ms);
}

TEST_F(MultipathTest, ReadsServeLeftoversFirstAndKeepMessagesWhole) {
    auto c = MultipathConn::New(strand);
    auto a = NewPath("a"), b = NewPath("b");
    ASSERT_TRUE(c->AddPath(a));
    ASSERT_TRUE(c->AddPath(b));
    Settle();
    Bytes big(100);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    a->Deliver(big);
    b->Deliver(Bytes(40000, 9));  // larger than any reader buffer, still one chunk
    auto r1 = Read(c, 10);
    ASSERT_TRUE(r1);
    EXPECT_EQ(*r1, Bytes(big.begin(), big.begin() + 10));
    auto r2 = Read(c, 1000);
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, Bytes(big.begin() + 10, big.end()));
    std::size_t got = 0;
    while (got < 40000) {
        auto r = Read(c, 65536);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, Bytes(r->size(), 9));
        got += r->size();
    }
    // Closing wakes a blocked read and closes every path.
    std::optional<Result<Bytes>> blocked;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            Bytes b(10);
            auto r = co_await c->ReadSome(b);
            if (r)
                blocked = b;
            else
                blocked = std::unexpected(r.error());
        },
        asio::detached);
    RunUntil([] { return false; }, 20ms);
    EXPECT_FALSE(blocked);
    c->Close();
    ASSERT_TRUE(RunUntil([&] { return blocked.has_value(); }));
    EXPECT_EQ(blocked->error().message, "multipath: connection closed");
    EXPECT_TRUE(a->closed() && b->closed());
    EXPECT_EQ(c->AddPath(NewPath("late")).error().message, "multipath: connection closed");
}

TEST_F(MultipathTest, RemovePathDrainsAKnownPathOnly) {
    auto c = MultipathConn::New(strand);
    auto a = NewPath("a");
    ASSERT_TRUE(c->AddPath(a));
    Settle();
    std::shared_ptr<WSAdapter> unknown = NewPath("x");
    auto r = Await<Result<void>>(
        [&]() -> asio::awaitable<Result<void>> { co_return co_await c->RemovePath(unknown); });
    EXPECT_EQ(r.error().message, "multipath: path not found");
    std::shared_ptr<WSAdapter> known = a;
    r = Await<Result<void>>(
        [&]() -> asio::awaitable<Result<void>> { co_return co_await c->RemovePath(known); });
    EXPECT_TRUE(r);
    EXPECT_EQ(c->ActivePathCount(), 0);
    EXPECT_EQ(c->PathCount(), 1);
    auto st = Await<MultipathStats>(
        [&]() -> asio::awaitable<MultipathStats> { co_return co_await c->Stats(); });
    ASSERT_EQ(st.Paths.size(), 1u);
    EXPECT_EQ(st.Paths[0].State, "draining");
    c->Close();
    RunUntil([] { return false; }, 20ms);
}

}  // namespace
}  // namespace tavro::q9
