// socks5Connect, the UDP association and the datagram endpoint against the Go test server (smux
// + gorilla/websocket) and loopback destinations behind it.
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/ip/address.hpp>

#include "core/json.hpp"
#include "q9/socks5_conn.hpp"
#include "q9/udp_adapter.hpp"
#include "support/q9_peers.hpp"

namespace tavro::q9 {
namespace {

using test::EchoServer;
using test::UdpEchoServer;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

class Socks5InteropTest : public test::InteropHarness {
  protected:
    void SetUp() override { StartServer({"-refuse", "127.0.0.1:9=5"}); }

    asio::awaitable<Result<Socks5Conn>> Dial(std::string network, std::string address) {
        auto st = co_await session->OpenStream();
        if (!st) co_return std::unexpected(st.error());
        auto r = co_await socks5ConnectWithDeadline(*st, std::move(network), std::move(address));
        co_return r;
    }
};

TEST_F(Socks5InteropTest, ConnectCarriesTheStreamBothWays) {
    EchoServer echo;
    Run([&]() -> asio::awaitable<void> {
        const std::string net = "tcp", addr = echo.Addr();
        auto conn = co_await Dial(net, addr);
        EXPECT_TRUE(conn) << conn.error().message;
        if (!conn) co_return;
        EXPECT_FALSE(conn->IsUDP());
        std::vector<std::uint8_t> data(100000);
        std::mt19937 rng(3);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        auto w = co_await conn->stream->Write(data);
        EXPECT_EQ(w.value_or(0), data.size());
        auto back = co_await ReadN(*conn->stream, data.size());
        EXPECT_TRUE(back && *back == data);
        auto closed = co_await conn->stream->Close();
        EXPECT_TRUE(closed);
    });
}

TEST_F(Socks5InteropTest, DatagramsTravelBothWaysThroughTheAssociation) {
    UdpEchoServer echo;
    const std::string dest = echo.Addr();
    const udp::endpoint destEp(
        asio::ip::make_address("127.0.0.1"),
        static_cast<std::uint16_t>(std::stoi(dest.substr(dest.rfind(':') + 1))));
    Run([&]() -> asio::awaitable<void> {
        const std::string net = "UDP";
        auto conn = co_await Dial(net, dest);
        EXPECT_TRUE(conn) << conn.error().message;
        if (!conn || !conn->IsUDP()) co_return;
        streamToPacketConnAdapter adapter(conn->udp, destEp, dest, "198.18.0.5:40000");
        adapter.SetReadDeadline(Clock::now() + 10s);
        for (int i = 0; i < 3; ++i) {
            std::string payload = "datagram " + std::to_string(i);
            std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
            auto w = co_await adapter.WriteTo(bytes, destEp);
            EXPECT_EQ(w.value_or(0), bytes.size());
            std::vector<std::uint8_t> buf(2048);
            // The server names the source as an IPv4 address (type 1); it is not reported.
            auto d = co_await adapter.ReadFrom(buf);
            EXPECT_TRUE(d) << d.error().message;
            if (!d) co_return;
            EXPECT_EQ(d->from, destEp);
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->n)),
                      "re:" + payload);
        }
        auto closed = co_await adapter.Close();
        EXPECT_TRUE(closed);
    });
    auto stats = ParseJson(server->Stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["udp_associates"], 1);
}

TEST_F(Socks5InteropTest, RefusedConnectFailsOnlyItsOwnStream) {
    EchoServer echo;
    Run([&]() -> asio::awaitable<void> {
        const std::string tcpNet = "tcp", udpNet = "udp", good = echo.Addr(),
                          refused = "127.0.0.1:9";
        auto kept = co_await Dial(tcpNet, good);
        EXPECT_TRUE(kept);
        if (!kept) co_return;
        auto bad = co_await Dial(tcpNet, refused);
        EXPECT_FALSE(bad);
        if (!bad) {
            EXPECT_EQ(bad.error().message, "socks5 connect failed: 5");
        }
        auto badUdp = co_await Dial(udpNet, refused);
        EXPECT_FALSE(badUdp);
        if (!badUdp) {
            EXPECT_EQ(badUdp.error().message, "socks5 udp associate failed: 5");
        }
        // The session and the other stream carry on.
        EXPECT_FALSE(session->IsClosed());
        EXPECT_EQ(session->NumStreams(), 1u);
        std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
        auto w = co_await kept->stream->Write(ping);
        EXPECT_TRUE(w);
        auto back = co_await ReadN(*kept->stream, ping.size());
        EXPECT_TRUE(back && *back == ping);
    });
    auto stats = ParseJson(server->Stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["connect_refused"], 2);
}

// A server choosing method 02 (user name and password) gets the request right away.
class Socks5MethodInteropTest : public test::InteropHarness {
  protected:
    void SetUp() override { StartServer({"-socks-method", "2"}); }
};

TEST_F(Socks5MethodInteropTest, AnyMethodButNoAcceptableIsTaken) {
    EchoServer echo;
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        const std::string net = "tcp", addr = echo.Addr();
        auto conn = co_await socks5ConnectWithDeadline(*st, net, addr);
        EXPECT_TRUE(conn) << conn.error().message;
        if (!conn) co_return;
        std::vector<std::uint8_t> hi{'h', 'i'};
        auto w = co_await conn->stream->Write(hi);
        EXPECT_TRUE(w);
        auto back = co_await ReadN(*conn->stream, hi.size());
        EXPECT_TRUE(back && *back == hi);
    });
}

}  // namespace
}  // namespace tavro::q9
