// The whole tunnel client (proxy, dialer, multipath paths over TLS, multiplexer, SOCKS5) against
// the Go test server: echo and datagrams, refusals, paths closed or expiring under bulk
// transfers, and recovery after every path is lost.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "q9/proxy.hpp"
#include "support/q9_peers.hpp"
#include "support/q9_tunnel_harness.hpp"
#include "support/ws_client.hpp"

namespace tavro::q9 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::PatternServer;
using test::ReadN;
using test::WriteAll;

Metadata Flow(Metadata::Network n, const std::string& addr) {
    auto colon = addr.rfind(':');
    Metadata m;
    m.network = n;
    m.dstIP = asio::ip::make_address(addr.substr(0, colon));
    m.dstPort = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
    m.targetAddr = addr;
    m.sourceAddr = "10.0.0.2:5555";
    return m;
}

class ProxyInteropTest : public test::TunnelHarness {
  protected:
    void SetUp() override {
        TunnelHarness::SetUp();
        onTearDown = [this] {
            if (proxy) proxy->Close();
        };
    }

    bool StartServer(std::vector<std::string> extra) {
        return TunnelHarness::StartServer(std::move(extra), 2);
    }

    void MakeProxy(DialerOptions o) {
        proxy = NewProxy("q9wss://dev:token@tunnel.test", server->ListenAddrs(), o);
    }

    template <class T>
    T Await(std::function<asio::awaitable<T>()> f, std::chrono::seconds limit = 60s) {
        auto fut = asio::co_spawn(io, f(), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "timed out";
            std::abort();
        }
        return fut.get();
    }

    Result<std::shared_ptr<MuxStream>> Dial(const std::string& addr) {
        auto p = proxy;
        auto m = Flow(Metadata::Network::TCP, addr);
        return Await<Result<std::shared_ptr<MuxStream>>>([p, m]() { return p->DialContext(m); });
    }

    int ActivePaths() {
        auto c = proxy->dialer().impl()->CurrentConn();
        return c ? c->ActivePathCount() : 0;
    }

    std::shared_ptr<Proxy> proxy;
};

TEST_F(ProxyInteropTest, EchoDatagramsAndARefusalThatClosesOnlyItsStream) {
    if (!StartServer({"-refuse", "127.0.0.1:9=5"})) GTEST_SKIP() << skipWhy;
    MakeProxy(Options());
    test::EchoServer echo;
    test::UdpEchoServer udpEcho;
    auto st = Dial(echo.Addr());
    ASSERT_TRUE(st) << st.error().message;
    auto stream = *st;
    auto data = PatternServer::Pattern(0, 300000);
    auto back = Await<Result<Bytes>>([&]() -> asio::awaitable<Result<Bytes>> {
        auto w = co_await WriteAll(*stream, data);
        if (!w) co_return std::unexpected(w.error());
        co_return co_await ReadN(*stream, data.size());
    });
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == data);

    auto refused = Dial("127.0.0.1:9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "socks5 connect failed: socks5 connect failed: 5");

    // The first stream lives on, and UDP goes both ways.
    auto p = proxy;
    auto m = Flow(Metadata::Network::UDP, udpEcho.Addr());
    auto udp =
        Await<Result<std::shared_ptr<streamToPacketConnAdapter>>>([p, m] { return p->DialUDP(m); });
    ASSERT_TRUE(udp) << udp.error().message;
    auto replies = Await<Result<std::vector<std::string>>>(
        [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
            std::vector<std::string> out;
            for (std::string msg : {"one", "two", "three"}) {
                auto w = co_await (*udp)->WriteTo(
                    std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
                if (!w) co_return std::unexpected(w.error());
                Bytes buf(2048);
                auto r = co_await (*udp)->ReadFrom(buf);
                if (!r) co_return std::unexpected(r.error());
                out.emplace_back(reinterpret_cast<const char*>(buf.data()), r->n);
            }
            auto more = co_await WriteAll(*stream, std::span(data).first(1000));
            if (!more) co_return std::unexpected(more.error());
            auto echoed = co_await ReadN(*stream, 1000);
            if (!echoed) co_return std::unexpected(echoed.error());
            co_return out;
        });
    ASSERT_TRUE(replies) << replies.error().message;
    EXPECT_EQ(*replies, (std::vector<std::string>{"re:one", "re:two", "re:three"}));
    EXPECT_EQ(Stats()["connect_refused"], 1);
}

TEST_F(ProxyInteropTest, DownloadSurvivesPathsClosedByTheServer) {
    // Uncompressed, so the paths read frames themselves, close handshakes included; the other
    // tests here run compressed, where the WebSocket layer reads them.
    if (!StartServer({"-no-compression"})) GTEST_SKIP() << skipWhy;
    MakeProxy(Options());
    PatternServer source;
    auto st = Dial(source.Addr());
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(WaitFor([&] { return ActivePaths() == 2; }));
    auto id = proxy->dialer().impl()->SessionID();
    constexpr std::uint64_t kSize = 24 << 20;
    std::atomic<std::uint64_t> received{0};
    auto stream = *st;
    auto fut = asio::co_spawn(
        io,
        [&, stream]() -> asio::awaitable<Result<std::uint64_t>> {
            std::uint8_t req[9] = {'D'};
            PatternServer::putU64(req + 1, kSize);
            auto w = co_await WriteAll(*stream, req);
            if (!w) co_return std::unexpected(w.error());
            Bytes buf(64 * 1024);
            std::uint64_t good = 0;
            while (received < kSize) {
                auto r = co_await stream->Read(buf);
                if (!r) co_return std::unexpected(r.error());
                for (std::size_t i = 0; i < *r; ++i)
                    if (buf[i] == test::PatternByte(received + i) && good == received + i) ++good;
                received += *r;
            }
            co_return good;
        },
        asio::use_future);
    // Retire the oldest path twice during the transfer; each time the client tops back up.
    for (auto at : {kSize / 4, kSize / 2}) {
        ASSERT_TRUE(WaitFor([&] { return received >= at; }, 60s));
        auto r = tavro::test::HttpRequest(server->AdminPort(), "POST", "/kill-path?session=" + id);
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(WaitFor([&] { return ActivePaths() == 2; }, 20s));
    }
    ASSERT_EQ(fut.wait_for(120s), std::future_status::ready);
    auto good = fut.get();
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(*good, kSize);
    EXPECT_EQ(Stats()["paths_killed"], 2);
    EXPECT_TRUE(WaitFor([&] { return ActivePaths() == 2; }));
}

TEST_F(ProxyInteropTest, UploadArrivesIntactWhilePathsExpire) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    auto o = Options();
    o.multipath.pathMaxAge = 700ms;
    o.multipath.expiryInterval = 200ms;
    o.multipath.drainTimeout = 2s;
    MakeProxy(o);
    PatternServer sink;
    auto st = Dial(sink.Addr());
    ASSERT_TRUE(st) << st.error().message;
    constexpr std::uint64_t kSize = 64 << 20;
    auto stream = *st;
    auto reply = Await<Result<Bytes>>(
        [&, stream]() -> asio::awaitable<Result<Bytes>> {
            std::uint8_t req[9] = {'U'};
            PatternServer::putU64(req + 1, kSize);
            auto w = co_await WriteAll(*stream, req);
            if (!w) co_return std::unexpected(w.error());
            constexpr std::size_t kChunk = 256 * 1024;
            for (std::uint64_t off = 0; off < kSize; off += kChunk) {
                auto chunk = PatternServer::Pattern(off, kChunk);
                auto wr = co_await WriteAll(*stream, chunk);
                if (!wr) co_return std::unexpected(wr.error());
            }
            co_return co_await ReadN(*stream, 16);
        },
        180s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(PatternServer::getU64(reply->data()), kSize);
    EXPECT_EQ(PatternServer::getU64(reply->data() + 8), kSize);
    // Paths were retired and replaced during the upload, all in the one session.
    auto stats = Stats();
    ASSERT_EQ(stats["sessions"].size(), 1u);
    EXPECT_GE(stats["sessions"][0]["paths"].size(), 4u);
}

TEST_F(ProxyInteropTest, LosingEveryPathRecoversWithNewPaths) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    std::mutex mu;
    std::vector<std::pair<MultipathState, MultipathState>> changes;
    notes->SetMultipathStateChangeCallback([&](MultipathState f, MultipathState t) {
        std::lock_guard l(mu);
        changes.emplace_back(f, t);
    });
    MakeProxy(Options());
    test::EchoServer echo;
    ASSERT_TRUE(Dial(echo.Addr()));
    ASSERT_TRUE(WaitFor([&] { return ActivePaths() == 2; }));
    auto id = proxy->dialer().impl()->SessionID();
    for (int i = 0; i < 2; ++i) {
        auto r = tavro::test::HttpRequest(server->AdminPort(), "POST",
                                          "/kill-path?abrupt=1&session=" + id);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    using S = MultipathState;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard l(mu);
        return std::count(changes.begin(), changes.end(), std::pair{S::Recovering, S::Normal}) >= 1;
    }));
    {
        std::lock_guard l(mu);
        EXPECT_EQ(changes.front(), (std::pair{S::Normal, S::Recovering}));
    }
    // Fresh paths join the same session, and new streams work over them.
    ASSERT_TRUE(WaitFor([&] { return ActivePaths() == 2; }));
    EXPECT_EQ(proxy->dialer().impl()->SessionID(), id);
    auto st = Dial(echo.Addr());
    ASSERT_TRUE(st) << st.error().message;
    auto stream = *st;
    auto back = Await<Result<Bytes>>([&, stream]() -> asio::awaitable<Result<Bytes>> {
        Bytes hello{'h', 'i'};
        auto w = co_await WriteAll(*stream, hello);
        if (!w) co_return std::unexpected(w.error());
        co_return co_await ReadN(*stream, 2);
    });
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, (Bytes{'h', 'i'}));
    EXPECT_EQ(proxy->GetVirtualConnStatus(), VirtualConnStatus::Connected);
}

TEST_F(ProxyInteropTest, WithoutAddressesEveryDialIsASwitchServiceError) {
    proxy = NewProxy("q9wss://dev:token@tunnel.test", {}, Options());
    std::promise<std::string> fired;
    proxy->SetErrorCallback([&](Error e, std::string network, std::string address) {
        fired.set_value(e.message + "|" + network + "|" + address);
    });
    auto r = Dial("127.0.0.1:80");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "dialer not initialized");
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "dialer not initialized|tcp|127.0.0.1:80");
    EXPECT_FALSE(proxy->IsHealthy());
    EXPECT_EQ(proxy->GetMultipathState(), MultipathState::Degraded);
}

}  // namespace
}  // namespace tavro::q9
