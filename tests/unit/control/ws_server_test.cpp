/*
 * Starts real servers on loopback and talks to them with HTTP and WebSocket clients, so the checks
 * cover the handshake, the framing and the connection's lifetime together. The fixture starts each
 * server on a free port with a test dispatcher and stops it after the test. Refused handshakes are
 * judged by their HTTP status, and frames that get no answer by sending a good request afterwards
 * and checking which answer comes first. Client counts and log lines change in the background, so
 * tests wait for them where needed. The last test needs no running server: it checks how mode and
 * address are chosen from the environment.
 */
#include "control/ws_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/beast/http.hpp>

#include "control/router.hpp"
#include "support/scoped.hpp"
#include "support/test_util.hpp"
#include "support/ws_client.hpp"

namespace tavro::control {
namespace {

using test::HttpRequest;
using test::WsTestClient;

// Adds two actions with a known difference in speed, 400 ms against none, and passes the rest to
// the built-in table.
SResponse testDispatch(const std::string& action, const SRequestParams& params) {
    if (action == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (action == "slow" || action == "fast") return SuccessResponse(action, ojson(action));
    return execAction(action, params);
}

class WSServerTest : public ::testing::Test {
protected:
    std::shared_ptr<WSServer> start(bool routerMode = false) {
        WSServer::Options o;
        // Port 0 lets the system choose a free port, so tests must ask Port() for the real one
        // after Start.
        o.port = 0;
        o.routerMode = routerMode;
        o.dispatch = testDispatch;
        // Keeps these servers from replacing the process-wide pusher that other tests set.
        o.installPusher = false;
        auto s = WSServer::New(o);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(s->Start());
        servers_.push_back(s);
        return s;
    }
    void TearDown() override {
        // A test may have stopped its server already, so Stop can be called a second time here and
        // its result is ignored.
        for (auto& s : servers_) (void)s->Stop();
    }
    // Pastes both values into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    static std::string req(const std::string& id, const std::string& action) {
        return R"({"request_id":")" + id + R"(","action":")" + action + R"("})";
    }
    std::vector<std::shared_ptr<WSServer>> servers_;
};

TEST_F(WSServerTest, HostCheckAcceptsOnlyLoopbackNamesWithPort) {
    auto s = start();
    std::string port = std::to_string(s->Port());
    // The comparison is exact, including letter case and port. The last entry appends a digit, so
    // with port 40000 the header says 400000, which a mere prefix comparison would let through.
    struct Case {
        std::string host;
        bool accepted;
    } cases[] = {
        {"127.0.0.1:" + port, true},  {"localhost:" + port, true}, {"127.0.0.1", false},
        {"localhost", false},         {"LOCALHOST:" + port, false}, {"evil.example:" + port, false},
        {"127.0.0.1:" + port + "0", false},
    };
    for (const auto& c : cases) {
        int status = 0;
        auto client = WsTestClient::Connect(s->Port(), {.host = c.host}, &status);
        EXPECT_EQ(client != nullptr, c.accepted) << c.host;
        if (!c.accepted) {
            EXPECT_EQ(status, 403) << c.host;
        }
    }
}

TEST_F(WSServerTest, RouterModeAcceptsAnyHost) {
    auto s = start(true);
    EXPECT_NE(WsTestClient::Connect(s->Port(), {.host = "192.0.2.1:1777"}), nullptr);
    EXPECT_NE(WsTestClient::Connect(s->Port(), {.host = "router.lan"}), nullptr);
}

TEST_F(WSServerTest, OriginsOfWebViewsAndLoopbackPagesAreAcceptedInBothModes) {
    test::ScopedLogCapture cap(log::Level::Warn);
    auto local = start();
    auto router = start(true);
    // The accepted entries include a subdomain of localhost, another 127.x address and IPv6
    // loopback. The two evil.com entries begin with a loopback name, so matching only the start of
    // the host would wrongly accept them.
    struct Case {
        const char* origin;
        bool accepted;
    } cases[] = {
        {"tauri://localhost", true},          {"file://", true},
        {"http://localhost:5173", true},      {"http://app.localhost", true},
        {"http://127.0.0.5:80", true},        {"http://[::1]:3000", true},
        {"https://example.com", false},       {"null", false},
        {"http://localhost.evil.com", false}, {"http://127.0.0.1.evil.com", false},
    };
    for (const auto& server : {local, router}) {
        for (const auto& c : cases) {
            int status = 0;
            auto client = WsTestClient::Connect(server->Port(), {.origin = c.origin}, &status);
            EXPECT_EQ(client != nullptr, c.accepted)
                << c.origin << " router=" << server->RouterMode();
            if (!c.accepted) {
                EXPECT_EQ(status, 403) << c.origin;
            }
        }
    }
    // The text stops at the colon because the client's port differs from run to run.
    EXPECT_TRUE(cap->Contains("[WS] Refused origin https://example.com from 127.0.0.1:"));
    // The Host check of the local mode still holds for an accepted origin.
    EXPECT_EQ(WsTestClient::Connect(local->Port(),
                                    {.host = "evil.example:" + std::to_string(local->Port()),
                                     .origin = "tauri://localhost"}),
              nullptr);
}

// Headers are read one answer at a time from a kept-alive connection: any body bytes after a HEAD
// answer would be taken for the start of the next answer.
TEST_F(WSServerTest, HeadGetsHeadersOnlyOnAKeptAliveConnection) {
    namespace http = boost::beast::http;
    auto s = start();
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(5));
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s->Port()));
    // Shared by all exchanges on purpose: a read may take in more than one answer needs, and the
    // surplus has to be there for the next read.
    boost::beast::flat_buffer buf;
    auto exchange = [&](http::verb verb, const char* target) {
        http::request<http::empty_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(s->Port()));
        http::write(stream, req);
        http::response_parser<http::string_body> p;
        // A HEAD answer announces a Content-Length but sends no body; without skip the parser
        // would wait for bytes that never come.
        p.skip(verb == http::verb::head);
        http::read(stream, buf, p);
        return p.release();
    };
    for (const char* target : {"/ping", "/nope"}) {
        auto head = exchange(http::verb::head, target);
        EXPECT_TRUE(head.body().empty()) << target;
        EXPECT_TRUE(head.keep_alive()) << target;
        auto get = exchange(http::verb::get, target);
        EXPECT_EQ(head.result(), get.result()) << target;
        // HEAD must announce the length that GET really delivers, for /ping the 4 bytes of "pong".
        auto length = head[http::field::content_length];
        EXPECT_EQ(std::string(length.data(), length.size()), std::to_string(get.body().size()))
            << target;
    }
    auto last = exchange(http::verb::get, "/ping");
    EXPECT_EQ(last.result_int(), 200u);
    EXPECT_EQ(last.body(), "pong");
    // Nothing may be left over after the last answer; stray body bytes would show up here.
    EXPECT_EQ(buf.size(), 0u);
}

TEST_F(WSServerTest, PingAnswersPongForAnyMethodAndOtherPathsAre404) {
    auto s = start();
    for (const char* method : {"GET", "POST", "PUT"}) {
        auto r = HttpRequest(s->Port(), method, "/ping");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, "pong") << method;
    }
    // The query string plays no part in matching the path.
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ping?x=1").body, "pong");
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/").status, 404);
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ws/extra").status, 404);
    // The path is known, but a plain GET asks for no WebSocket upgrade, hence 400 and not 404.
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ws").status, 400);
}

TEST_F(WSServerTest, MalformedAndBinaryMessagesGetNoAnswerAndKeepTheConnection) {
    test::ScopedLogCapture cap(log::Level::Info);
    auto s = start();
    auto c = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("{not json"));
    ASSERT_TRUE(c->Send(R"({"request_id":5,"action":"version"})"));
    // The text is a valid request, so only the binary frame type can be the reason it is ignored.
    ASSERT_TRUE(c->Send(req("b", "version"), true));
    ASSERT_TRUE(c->Send(req("ok", "version")));
    // The first answer read must belong to "ok"; an answer to one of the three earlier frames
    // would arrive before it and fail the check.
    auto got = c->Read();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(R"("request_id":"ok")"), std::string::npos) << *got;
    EXPECT_TRUE(cap->Contains("[WS] Invalid request JSON: "));
    EXPECT_TRUE(cap->Contains("[WS] Received non-text message, ignoring"));
}

// The client waits for every id it sent, so an envelope that names one is answered even when the
// rest of it cannot be used; only a frame with no readable id is dropped.
TEST_F(WSServerTest, UndecodableRequestsWithAnIdAreAnswered400) {
    auto s = start();
    auto c = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(c);
    // An action of the wrong type is echoed as an empty string and absent params as null, while
    // params that could be read come back unchanged, even when they are the cause of the refusal.
    struct Case {
        const char* frame;
        const char* echo;  // the "request" the answer carries
        const char* error;
    } cases[] = {
        {R"({"request_id":"a","action":"version","params":-1})",
         R"({"request_id":"a","action":"version","params":-1})",
         "json: cannot unmarshal number into Go struct field SRequest.params of type "
         "SRequestParams"},
        {R"({"request_id":"b","action":"version","params":[]})",
         R"({"request_id":"b","action":"version","params":[]})", "unmarshal array"},
        {R"({"request_id":"c","action":"version","params":""})",
         R"({"request_id":"c","action":"version","params":""})", "unmarshal string"},
        {R"({"request_id":"d","action":7})", R"({"request_id":"d","action":"","params":null})",
         "SRequest.action of type string"},
        {R"({"request_id":"e","action":{"x":1},"params":{"k":1}})",
         R"({"request_id":"e","action":"","params":{"k":1}})", "SRequest.action of type string"},
    };
    for (const auto& cs : cases) {
        ASSERT_TRUE(c->Send(cs.frame));
        auto got = c->Read();
        ASSERT_TRUE(got) << cs.frame;
        // Parsed as ojson so that the keys keep the order in which they were sent; the echo is
        // compared as text.
        auto msg = ojson::parse(*got);
        EXPECT_EQ(msg["type"], "response") << *got;
        EXPECT_EQ(Dump(msg["request"]), cs.echo) << *got;
        EXPECT_EQ(msg["content"]["code"], 400) << *got;
        EXPECT_NE(msg["content"]["message"].get<std::string>().find(cs.error), std::string::npos)
            << *got;
        EXPECT_TRUE(msg["content"]["data"].is_null()) << *got;
    }
    // A missing action is an unknown one.
    ASSERT_TRUE(c->Send(R"({"request_id":"f"})"));
    // The envelope itself decodes, so this refusal comes from the router with its own message,
    // unlike the decoding errors above.
    auto missing = c->Read();
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find(R"("content":{"code":400,"message":"不支持的操作","data":null})"),
              std::string::npos)
        << *missing;
    // No readable id: nothing to answer; the next request is the next answer.
    ASSERT_TRUE(c->Send(R"({"request_id":5,"action":"version","params":-1})"));
    ASSERT_TRUE(c->Send(R"({"action":"version","params":[]})"));
    ASSERT_TRUE(c->Send(req("g", "fast")));
    auto next = c->Read();
    ASSERT_TRUE(next);
    EXPECT_NE(next->find(R"("request_id":"g")"), std::string::npos) << *next;
}

TEST_F(WSServerTest, ResponsesLeaveInCompletionOrder) {
    auto s = start();
    auto c = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(c);
    // The slow request goes first and is overtaken, so requests on one connection must not wait
    // for each other and a client has to match answers by request_id.
    c->Send(req("1", "slow"));
    c->Send(req("2", "fast"));
    auto first = c->Read();
    auto second = c->Read();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->find(R"("request_id":"2")"), std::string::npos);
    EXPECT_NE(second->find(R"("request_id":"1")"), std::string::npos);
}

TEST_F(WSServerTest, MessagesOverOneMebibyteEndTheConnection) {
    auto s = start();
    auto c = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(c);
    // Exactly the limit is still read (it is not JSON, so it gets no answer).
    ASSERT_TRUE(c->Send(std::string(1024 * 1024, 'x')));
    // An answer to this request shows that the 1048576-byte message left the connection open.
    c->Send(req("a", "version"));
    ASSERT_TRUE(c->Read());
    // One byte more, 1048577, is over the limit. Send results are not checked from here on, since
    // the connection may already be closing.
    c->Send(std::string(1024 * 1024 + 1, 'x'));
    c->Send(req("b", "version"));
    EXPECT_FALSE(c->Read(std::chrono::seconds(3)));
}

TEST_F(WSServerTest, PushReachesEveryClient) {
    auto s = start();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(WsTestClient::Connect(s->Port()));
    for (auto& c : clients) ASSERT_TRUE(c);
    // A finished handshake on the client side does not mean the server has counted the client yet.
    // Pushing too early could miss one, so wait for up to about a second.
    for (int i = 0; i < 100 && s->ClientCount() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(s->ClientCount(), 3u);
    // Push takes finished text, and each client must receive exactly that text.
    s->Push(NewSEvent("config-change").String());
    for (auto& c : clients) {
        auto got = c->Read();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got,
                  R"({"type":"event","request":null,"content":{"name":"config-change","data":null}})");
    }
}

TEST_F(WSServerTest, CloseCodesAreLoggedByKind) {
    test::ScopedLogCapture cap(log::Level::Debug);
    auto s = start();
    auto normal = WsTestClient::Connect(s->Port());
    auto away = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(normal && away);
    normal->Close(1000);
    away->Close(1001);
    // The server notices the closes in the background; allow about two seconds for both clients to
    // go.
    for (int i = 0; i < 200 && s->ClientCount() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s->ClientCount(), 0u);
    bool errorLine = false, debugLine = false;
    for (const auto& l : cap->Lines()) {
        // Level and text are checked on the same line, because searching for the text alone would
        // not show that 1000 is logged as an error and 1001 only as debug.
        if (l.starts_with("[ERROR]") &&
            l.find("[WS] Read error: websocket: close 1000 (normal)") != std::string::npos) {
            errorLine = true;
        }
        if (l.starts_with("[DEBUG]") &&
            l.find("[WS] Connection closed: websocket: close 1001 (going away)") !=
                std::string::npos) {
            debugLine = true;
        }
    }
    EXPECT_TRUE(errorLine);
    EXPECT_TRUE(debugLine);
    EXPECT_TRUE(cap->Contains("[WS] Client disconnected: 127.0.0.1:"));
}

TEST_F(WSServerTest, StopClosesClientsAndAPortInUseFailsToStart) {
    auto s = start();
    auto c = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(c);

    WSServer::Options o;
    // Takes the port the first server really got, which is still in use, so Start has to fail at
    // bind and return an error.
    o.port = s->Port();
    o.installPusher = false;
    auto second = WSServer::New(o);
    auto r = second->Start();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("bind"), std::string::npos) << r.error().message;

    ASSERT_TRUE(s->Stop());
    EXPECT_FALSE(c->Read(std::chrono::seconds(3)));
    // The listener is gone as well as the client, so no HTTP answer arrives and the status stays
    // 0.
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ping").status, 0);
}

}  // namespace
}  // namespace tavro::control

namespace tavro::control {
namespace {

TEST(RouterMode, MarkerFileSelectsAllAddresses) {
    // Servers made by New install themselves as the pusher.
    test::Scoped noPusher([] { SetMessagePusher(nullptr); });
    test::TempDir dir;
    // Only a path so far: the first half runs without the file, and it is written before the
    // second half.
    auto marker = dir.path() / "openwrt_release";
    auto port = std::to_string(test::FreePort());
    // New without options takes its port from this variable. Nothing is started, so only the
    // address text is checked.
    test::ScopedEnv portEnv("TAVRO_CONTROL_PORT", port);
    {
        // The inner scope ends this setting before the variable is set again below.
        test::ScopedEnv m("TAVRO_ROUTER_MODE_FILE", marker.string());
        EXPECT_FALSE(DetectRouterMode());
        auto local = WSServer::New();
        EXPECT_FALSE(local->RouterMode());
        EXPECT_EQ(local->Addr(), "127.0.0.1:" + port);
    }
    { std::ofstream(marker) << "DISTRIB_ID='OpenWrt'\n"; }
    test::ScopedEnv m("TAVRO_ROUTER_MODE_FILE", marker.string());
    EXPECT_TRUE(DetectRouterMode());
    auto router = WSServer::New();
    EXPECT_TRUE(router->RouterMode());
    EXPECT_EQ(router->Addr(), "0.0.0.0:" + port);
}

}  // namespace
}  // namespace tavro::control
