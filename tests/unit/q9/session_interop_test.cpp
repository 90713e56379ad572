// The multiplexer session against the Go test server (smux + gorilla/websocket) over one plain
// WebSocket path: independent implementations on the other side of the wire.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/json.hpp"
#include "q9/codec/socks5.hpp"
#include "q9/session.hpp"
#include "support/q9_peers.hpp"
#include "support/q9_server.hpp"
#include "support/test_pki.hpp"
#include "support/test_util.hpp"

namespace tavro::q9 {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::EchoServer;
using test::UdpEchoServer;
using test::WsTransport;

class SessionInteropTest : public test::InteropHarness {
protected:
    void SetUp() override { StartServer({"-refuse", "127.0.0.1:9=5"}); }

    // Greeting, method choice, request and reply; the reply code, or -1 on a broken exchange.
    static asio::awaitable<int> Handshake(MuxStream& st, Socks5Command cmd, const std::string& dest) {
        auto greeting = std::vector<std::uint8_t>(kSocks5Greeting.begin(), kSocks5Greeting.end());
        auto w = co_await st.Write(greeting);
        if (!w) co_return -1;
        auto choice = co_await ReadN(st, 2);
        if (!choice || !ParseMethodChoice(*choice)) co_return -1;
        auto addr = parseAddr(dest);
        if (!addr) co_return -1;
        auto req = EncodeRequest(cmd, *addr);
        auto wr = co_await st.Write(req);
        if (!wr) co_return -1;
        auto head = co_await ReadN(st, kReplyHeadSize);
        if (!head) co_return -1;
        auto total = ReplyLength(*head);
        if (!total) co_return -1;
        auto rest = co_await ReadN(st, *total - kReplyHeadSize);
        if (!rest) co_return -1;
        co_return (*head)[1];
    }

};

TEST_F(SessionInteropTest, ConnectEchoesThroughTheServer) {
    EchoServer echo;
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        // Named: GCC 12 destroys temporaries of a co_await expression twice.
        const std::string dest = echo.Addr();
        auto code = co_await Handshake(**st, Socks5Command::Connect, dest);
        EXPECT_EQ(code, 0);
        // Larger than one frame, so it leaves in several and comes back in several.
        std::vector<std::uint8_t> data(200000);
        std::mt19937 rng(7);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        auto w = co_await (*st)->Write(data);
        EXPECT_EQ(w.value_or(0), data.size());
        auto back = co_await ReadN(**st, data.size());
        EXPECT_TRUE(back && *back == data);
        auto closed = co_await (*st)->Close();
        EXPECT_TRUE(closed);
    });
    auto stats = ParseJson(server->Stats());
    ASSERT_TRUE(stats);
    auto& sessions = (*stats)["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], "0123456789abcdef");
    EXPECT_EQ(sessions[0]["live_paths"], 1);
    EXPECT_EQ(sessions[0]["paths"][0]["user_agent"], "Q9-Client/1.0");
}

TEST_F(SessionInteropTest, RefusalClosesOnlyItsStream) {
    EchoServer echo;
    Run([&]() -> asio::awaitable<void> {
        auto kept = co_await session->OpenStream();
        auto refused = co_await session->OpenStream();
        EXPECT_TRUE(kept && refused);
        if (!kept || !refused) co_return;
        EXPECT_EQ((*kept)->ID(), 3u);
        EXPECT_EQ((*refused)->ID(), 5u);
        const std::string good = echo.Addr(), bad = "127.0.0.1:9";
        auto okCode = co_await Handshake(**kept, Socks5Command::Connect, good);
        EXPECT_EQ(okCode, 0);
        auto badCode = co_await Handshake(**refused, Socks5Command::Connect, bad);
        EXPECT_EQ(badCode, 5);
        // The server ends the refused stream: end of stream after the reply.
        std::uint8_t b[1];
        auto after = co_await (*refused)->Read(b);
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_TRUE(after.error().is(MuxErrc::Eof));
        }
        // The other stream is untouched.
        std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
        auto w = co_await (*kept)->Write(ping);
        EXPECT_TRUE(w);
        auto back = co_await ReadN(**kept, ping.size());
        EXPECT_TRUE(back && *back == ping);
    });
}

TEST_F(SessionInteropTest, UdpDatagramsTravelInsideTheStream) {
    UdpEchoServer udp;
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        const std::string dest = udp.Addr();
        auto code = co_await Handshake(**st, Socks5Command::UdpAssociate, dest);
        EXPECT_EQ(code, 0);
        auto header = buildUDPHeader(*parseAddr(dest));
        for (int i = 0; i < 3; ++i) {
            std::string payload = "datagram " + std::to_string(i);
            auto datagram = header;
            datagram.insert(datagram.end(), payload.begin(), payload.end());
            // Header and payload in one write: one frame, one datagram.
            auto w = co_await (*st)->Write(datagram);
            EXPECT_EQ(w.value_or(0), datagram.size());
            std::vector<std::uint8_t> buf(65536);
            (*st)->SetReadDeadline(Clock::now() + 5s);
            auto r = co_await (*st)->Read(buf);
            EXPECT_TRUE(r);
            if (!r) co_return;
            // The reply is one frame: the server's header (source as an IPv4 address) and the
            // payload.
            auto h = ParseUdpHeader(std::span(buf).first(*r));
            EXPECT_TRUE(h && *h);
            if (!h || !*h) co_return;
            EXPECT_EQ((*h)->addrType, Socks5AddrType::IPv4);
            std::string got(buf.begin() + static_cast<std::ptrdiff_t>((*h)->size),
                            buf.begin() + static_cast<std::ptrdiff_t>(*r));
            EXPECT_EQ(got, "re:" + payload);
        }
        auto closed = co_await (*st)->Close();
        EXPECT_TRUE(closed);
    });
}

// The status of one TLS WebSocket upgrade (101 on success), or -1 when TLS itself failed.
int TlsUpgradeStatus(std::uint16_t port, const std::string& caFile, const std::string& auth) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(caFile);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(io, ctx);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "tunnel.test");
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("tunnel.test"));
    beast::error_code ec;
    beast::get_lowest_layer(ws).expires_after(10s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return -2;
    ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return -1;
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        if (!auth.empty()) req.set(beast::http::field::authorization, auth);
        req.set("X-Q9-Session-Id", "00000000000000ff");
    }));
    websocket::response_type res;
    ws.handshake(res, "tunnel.test", "/q9v3", ec);
    return static_cast<int>(res.result_int());
}

TEST(Q9ServerTlsTest, UpgradesOnlyWithTheTestCaAndValidCredentials) {
    tavro::test::TempDir dir, otherDir;
    auto pki = tavro::test::MakeTestPki(dir.path(), "tunnel.test");
    auto other = tavro::test::MakeTestPki(otherDir.path(), "tunnel.test");
    std::string why;
    auto server = tavro::test::Q9ServerProcess::Start(
        {"-cert", pki.certFile, "-key", pki.keyFile, "-user", "dev:token", "-expired", "old:token"}, &why);
    if (!server) GTEST_SKIP() << why;
    auto port = server->ListenPort();
    EXPECT_EQ(TlsUpgradeStatus(port, pki.caFile, "Basic ZGV2OnRva2Vu"), 101);  // dev:token
    EXPECT_EQ(TlsUpgradeStatus(port, pki.caFile, "Basic ZGV2Ondyb25n"), 401);
    EXPECT_EQ(TlsUpgradeStatus(port, pki.caFile, ""), 401);
    EXPECT_EQ(TlsUpgradeStatus(port, pki.caFile, "Basic b2xkOnRva2Vu"), 402);  // old:token
    // A server certificate from another authority is refused by the TLS handshake.
    EXPECT_EQ(TlsUpgradeStatus(port, other.caFile, "Basic ZGV2OnRva2Vu"), -1);
    auto stats = ParseJson(server->Stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["refused_401"], 2);
    EXPECT_EQ((*stats)["refused_402"], 1);
    EXPECT_EQ((*stats)["upgrades"], 1);
}

}  // namespace
}  // namespace tavro::q9
