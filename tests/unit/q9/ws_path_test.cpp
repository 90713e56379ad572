// One q9 path (TLS WebSocket) against the Go test server with a CA made at test time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "q9/codec/socks5.hpp"
#include "q9/multipath.hpp"
#include "q9/session.hpp"
#include "q9/ws_path.hpp"
#include "support/q9_peers.hpp"
#include "support/q9_server.hpp"
#include "support/test_pki.hpp"
#include "support/test_util.hpp"
#include "support/ws_client.hpp"

namespace tavro::q9 {
namespace {

using namespace std::chrono_literals;

TEST(ParseUrlTest, KeepsBareHostAndDecodedCredentials) {
    struct Case {
        std::string in, scheme, host, user, password;
    } cases[] = {
        {"q9wss://dev:tok%40en@tunnel.test:8443/x", "q9wss", "tunnel.test", "dev", "tok@en"},
        {"Q9WS://tunnel.test", "q9ws", "tunnel.test", "", ""},
        {"q9wss://u:p@[2001:db8::1]:443", "q9wss", "2001:db8::1", "u", "p"},
        {"q9wss://user@tunnel.test", "q9wss", "tunnel.test", "user", ""},
        // Unparseable text still gives a dialer URL, one that cannot reach anything real.
        {"Not A URL", "not a url", "localhost", "", ""},
        {"q9wss://bad%zzescape@tunnel.test", "q9wss://bad%zzescape@tunnel.test", "localhost", "",
         ""},
    };
    for (const auto& c : cases) {
        auto u = parseURL(c.in);
        EXPECT_EQ(u.scheme, c.scheme) << c.in;
        EXPECT_EQ(u.host, c.host) << c.in;
        EXPECT_EQ(u.user, c.user) << c.in;
        EXPECT_EQ(u.password, c.password) << c.in;
    }
    EXPECT_TRUE(parseURL("Q9WSS://h").useTLS());
    EXPECT_FALSE(parseURL("q9ws://h").useTLS());
}

TEST(UpgradeHeadersTest, AuthorizationOnlyWithUserAndPassword) {
    EXPECT_EQ(makeUpgradeHeaders(parseURL("q9wss://dev:token@h"), "id").authorization,
              "Basic ZGV2OnRva2Vu");
    EXPECT_EQ(makeUpgradeHeaders(parseURL("q9wss://dev@h"), "id").authorization, "");
    EXPECT_EQ(makeUpgradeHeaders(parseURL("q9wss://:token@h"), "id").authorization, "");
}

using test::EchoServer;

using test::ReadN;

TEST(WorthCompressingTest, OnlyMessagesThatDeflateWouldShrink) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> random(32768);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    std::string text;
    while (text.size() < 32768)
        text += "GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: text/html\r\n\r\n";
    std::string b64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < 32768; ++i) b64 += alphabet[rng() % 64];
    auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> msg;
        bool worth;
    };
    std::vector<Case> cases{
        {"random bytes (encrypted or compressed data)", random, false},
        {"zeros", std::vector<std::uint8_t>(32768, 0), true},
        {"HTTP text", bytes(text), true},
        {"base64 of random bytes", bytes(b64), true},
        {"short text", bytes(text.substr(0, 100)), false},
        {"empty", {}, false},
    };
    for (auto& c : cases) EXPECT_EQ(WorthCompressing(c.msg), c.worth) << c.name;
}

class WsPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pki = tavro::test::MakeTestPki(dir.path(), "tunnel.test");
        StartServer({});
        auto ctx = NewTunnelTlsContext(pki.caPem);
        ASSERT_TRUE(ctx) << ctx.error().message;
        opts.tls = *ctx;
        opts.onAuthError = [this](int status) { authStatuses.push_back(status); };
    }

    void StartServer(std::vector<std::string> extra) {
        std::vector<std::string> args{"-cert", pki.certFile, "-key",     pki.keyFile,
                                      "-user", "dev:token",  "-expired", "old:token"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        server.reset();
        server = tavro::test::Q9ServerProcess::Start(args, &why);
        if (!server) GTEST_SKIP() << why;
        addr = "127.0.0.1:" + std::to_string(server->ListenPort());
    }

    void Run(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        std::exception_ptr error;
        io.restart();
        asio::co_spawn(strand, body(), [&](std::exception_ptr e) {
            error = e;
            done = true;
            io.stop();
        });
        io.run_for(20s);
        ASSERT_TRUE(done) << "coroutine did not finish";
        if (error) std::rethrow_exception(error);
    }

    Result<std::shared_ptr<WSAdapter>> Open(const std::string& url, const std::string& sessionId) {
        Result<std::shared_ptr<WSAdapter>> out = fail("not run");
        Run([&]() -> asio::awaitable<void> {
            out = co_await createWebSocketConn(strand, parseURL(url), addr, sessionId, opts);
        });
        // Lets posted auth callbacks run.
        io.restart();
        io.poll();
        return out;
    }

    void checkPings();

    tavro::test::TempDir dir;
    tavro::test::TestPki pki;
    std::unique_ptr<tavro::test::Q9ServerProcess> server;
    std::string addr;
    PathOptions opts;
    std::vector<int> authStatuses;
    asio::io_context io;
    Strand strand = asio::make_strand(io.get_executor());
};

TEST_F(WsPathTest, UpgradeCarriesTheQ9Headers) {
    auto path = Open("q9wss://dev:token@tunnel.test", "0123456789abcdef");
    ASSERT_TRUE(path) << path.error().message;
    auto stats = ParseJson(server->Stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["upgrades"], 1);
    ASSERT_EQ((*stats)["sessions"].size(), 1u);
    auto& session = (*stats)["sessions"][0];
    EXPECT_EQ(session["id"], "0123456789abcdef");
    ASSERT_EQ(session["paths"].size(), 1u);
    EXPECT_EQ(session["paths"][0]["user"], "dev");
    EXPECT_EQ(session["paths"][0]["user_agent"], "Q9-Client/1.0");
    EXPECT_EQ(session["paths"][0]["compressed"], true);
    EXPECT_TRUE(authStatuses.empty());
    (*path)->Close();
}

TEST_F(WsPathTest, RefusedCredentialsFireTheAuthCallbackOnce) {
    struct Case {
        std::string url;
        std::vector<int> statuses;
    } cases[] = {{"q9wss://dev:wrong@tunnel.test", {401}},
                 // A user without a password sends no credentials at all.
                 {"q9wss://dev@tunnel.test", {401}},
                 {"q9wss://old:token@tunnel.test", {402}}};
    for (const auto& c : cases) {
        authStatuses.clear();
        auto path = Open(c.url, "00000000000000ff");
        ASSERT_FALSE(path) << c.url;
        EXPECT_EQ(path.error().message, "websocket upgrade failed: websocket: bad handshake")
            << c.url;
        EXPECT_EQ(authStatuses, c.statuses) << c.url;
    }
    auto stats = ParseJson(server->Stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["refused_401"], 2);
    EXPECT_EQ((*stats)["refused_402"], 1);
}

TEST_F(WsPathTest, ForeignCaWrongNameAndEmptyAddressAreRefused) {
    tavro::test::TempDir otherDir;
    auto foreign =
        NewTunnelTlsContext(tavro::test::MakeTestPki(otherDir.path(), "tunnel.test").caPem);
    ASSERT_TRUE(foreign);
    auto own = opts.tls;
    opts.tls = *foreign;
    auto path = Open("q9wss://dev:token@tunnel.test", "00000000000000ff");
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().message.find("websocket upgrade failed: tls:"), std::string::npos)
        << path.error().message;
    opts.tls = own;
    path = Open("q9wss://dev:token@other.test", "00000000000000ff");
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().message.find("certificate verify failed"), std::string::npos)
        << path.error().message;
    addr.clear();
    path = Open("q9wss://dev:token@tunnel.test", "00000000000000ff");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "no address available");
    auto stats = ParseJson(server->Stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["upgrades"], 0);
    EXPECT_TRUE(NewTunnelTlsContext("not a certificate").error().message.starts_with("tls:"));
}

TEST_F(WsPathTest, UnreachableAddressFailsTheTcpDial) {
    addr = "127.0.0.1:" + std::to_string(tavro::test::FreePort());
    auto path = Open("q9wss://dev:token@tunnel.test", "00000000000000ff");
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message.starts_with("tcp dial to " + addr + " failed: "))
        << path.error().message;
}

// A listener that takes the connection and never answers the TLS hello: the handshake gives
// up at its own limit, not at the upgrade's or never.
TEST_F(WsPathTest, ATlsHandshakeWithNoAnswerFailsAtItsLimit) {
    asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket accepted(io);
    mute.async_accept(accepted, [](boost::system::error_code) {});
    addr = "127.0.0.1:" + std::to_string(mute.local_endpoint().port());
    opts.handshakeTimeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto path = Open("q9wss://dev:token@tunnel.test", "00000000000000ff");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message,
              "websocket upgrade failed: tls: The socket was closed due to a timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
}

TEST_F(WsPathTest, ConnectEchoesThroughSessionAndPath) {
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        if (!compressed) StartServer({"-no-compression"});
        auto path = Open("q9wss://dev:token@tunnel.test", "0123456789abcdef");
        ASSERT_TRUE(path) << path.error().message;
        auto conn = MultipathConn::New(strand);
        ASSERT_TRUE(conn->AddPath(*path));
        auto session = MuxSession::Start(strand, conn);
        ASSERT_TRUE(session);
        EchoServer echo;
        Run([&]() -> asio::awaitable<void> {
            auto st = co_await (*session)->OpenStream();
            EXPECT_TRUE(st);
            if (!st) co_return;
            auto greeting =
                std::vector<std::uint8_t>(kSocks5Greeting.begin(), kSocks5Greeting.end());
            EXPECT_TRUE(co_await (*st)->Write(greeting));
            auto choice = co_await ReadN(**st, 2);
            EXPECT_TRUE(choice && ParseMethodChoice(*choice));
            const std::string dest = echo.Addr();
            auto target = parseAddr(dest);
            EXPECT_TRUE(target);
            if (!target) co_return;
            auto req = EncodeRequest(Socks5Command::Connect, *target);
            EXPECT_TRUE(co_await (*st)->Write(req));
            auto head = co_await ReadN(**st, kReplyHeadSize);
            EXPECT_TRUE(head && (*head)[1] == 0);
            if (!head) co_return;
            auto total = ReplyLength(*head);
            EXPECT_TRUE(total);
            if (!total) co_return;
            EXPECT_TRUE(co_await ReadN(**st, *total - kReplyHeadSize));
            // Frames above 4096 bytes leave fragmented and must still arrive whole: bytes that
            // do not compress (sent uncompressed even when compression was agreed), then text
            // (compressed when it was).
            std::vector<std::uint8_t> data(200000);
            std::mt19937 rng(5);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            std::string text;
            while (text.size() < 150000) text += "line " + std::to_string(text.size()) + "\n";
            const std::vector<std::vector<std::uint8_t>> payloads{
                data, std::vector<std::uint8_t>(text.begin(), text.end())};
            for (const auto& payload : payloads) {
                auto w = co_await (*st)->Write(payload);
                EXPECT_EQ(w.value_or(0), payload.size());
                auto back = co_await ReadN(**st, payload.size());
                EXPECT_TRUE(back && *back == payload);
            }
            co_await (*st)->Close();
        });
        auto stats = ParseJson(server->Stats());
        ASSERT_TRUE(stats);
        EXPECT_EQ((*stats)["sessions"][0]["paths"][0]["compressed"], compressed);
        (*session)->Close();
        io.restart();
        io.run_for(100ms);
    }
}

TEST_F(WsPathTest, PingsRecordRoundTripTimeAndFlushWaitsForThePong) {
    // With compression the WebSocket layer reads frames; without it the path reads them itself.
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        if (!compressed) StartServer({"-no-compression"});
        checkPings();
    }
}

void WsPathTest::checkPings() {
    opts.pingInterval = 50ms;
    auto path = Open("q9wss://dev:token@tunnel.test", "0123456789abcdef");
    ASSERT_TRUE(path) << path.error().message;
    std::vector<std::chrono::nanoseconds> samples;
    (*path)->SetRTTCallback([&](std::chrono::nanoseconds d) { samples.push_back(d); });
    bool flushed = false;
    // Pongs are seen only while a read is pending, as a path reader always has one.
    Run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                flushed = co_await (*path)->Flush(5s);
                for (int i = 0; i < 400 && samples.size() < 3; ++i) {
                    asio::steady_timer t(strand, 20ms);
                    co_await t.async_wait(asio::use_awaitable);
                }
                (*path)->Close();
            },
            asio::detached);
        while (true) {
            auto r = co_await (*path)->ReadMessage();
            if (!r) break;
        }
    });
    EXPECT_TRUE(flushed);
    ASSERT_GE(samples.size(), 3u);
    for (auto s : samples) {
        EXPECT_GT(s, 0ns);
        EXPECT_LT(s, 5s);
    }
}

TEST_F(WsPathTest, FlushGivesUpWhenNoPongComes) {
    StartServer({"-no-pong"});
    auto path = Open("q9wss://dev:token@tunnel.test", "0123456789abcdef");
    ASSERT_TRUE(path) << path.error().message;
    bool flushed = true;
    int samples = 0;
    (*path)->SetRTTCallback([&](std::chrono::nanoseconds) { ++samples; });
    Run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                flushed = co_await (*path)->Flush(300ms);
                (*path)->Close();
            },
            asio::detached);
        while (true) {
            auto r = co_await (*path)->ReadMessage();
            if (!r) break;
        }
    });
    EXPECT_FALSE(flushed);
    EXPECT_EQ(samples, 0);
}

}  // namespace
}  // namespace tavro::q9
