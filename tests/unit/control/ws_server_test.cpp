#include "control/ws_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "control/router.hpp"
#include "support/test_util.hpp"
#include "support/ws_client.hpp"

namespace tavro::control {
namespace {

using test::HttpRequest;
using test::WsTestClient;

SResponse testDispatch(const std::string& action, const SRequestParams& params) {
    if (action == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (action == "slow" || action == "fast") return SuccessResponse(action, ojson(action));
    return execAction(action, params);
}

class WSServerTest : public ::testing::Test {
protected:
    std::shared_ptr<WSServer> start(bool routerMode = false) {
        WSServer::Options o;
        o.port = 0;
        o.routerMode = routerMode;
        o.dispatch = testDispatch;
        o.installPusher = false;
        auto s = WSServer::New(o);
        EXPECT_TRUE(s->Start());
        servers_.push_back(s);
        return s;
    }
    void TearDown() override {
        for (auto& s : servers_) (void)s->Stop();
    }
    static std::string req(const std::string& id, const std::string& action) {
        return R"({"request_id":")" + id + R"(","action":")" + action + R"("})";
    }
    std::vector<std::shared_ptr<WSServer>> servers_;
};

TEST_F(WSServerTest, HostCheckAcceptsOnlyLoopbackNamesWithPort) {
    auto s = start();
    std::string port = std::to_string(s->Port());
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

TEST_F(WSServerTest, BrowserOriginsOtherThanTheServiceAreRefused) {
    auto s = start();
    std::string port = std::to_string(s->Port());
    struct Case {
        std::string origin;
        bool accepted;
    } cases[] = {
        {"http://127.0.0.1:" + port, true}, {"http://localhost:" + port, true},
        {"https://evil.example", false},    {"http://127.0.0.1:8080", false},
        {"null", false},                    {"file://", false},
    };
    for (const auto& c : cases) {
        int status = 0;
        auto client = WsTestClient::Connect(s->Port(), {.origin = c.origin}, &status);
        EXPECT_EQ(client != nullptr, c.accepted) << c.origin;
        if (!c.accepted) {
            EXPECT_EQ(status, 403) << c.origin;
        }
    }
    auto r = start(true);
    EXPECT_EQ(WsTestClient::Connect(r->Port(), {.host = "router.lan:1777",
                                                .origin = "http://evil.example"}),
              nullptr);
    EXPECT_NE(WsTestClient::Connect(r->Port(), {.host = "router.lan:1777",
                                                .origin = "http://router.lan:1777"}),
              nullptr);
}

TEST_F(WSServerTest, PingAnswersPongForAnyMethodAndOtherPathsAre404) {
    auto s = start();
    for (const char* method : {"GET", "POST", "PUT"}) {
        auto r = HttpRequest(s->Port(), method, "/ping");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, "pong") << method;
    }
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ping?x=1").body, "pong");
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/").status, 404);
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ws/extra").status, 404);
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ws").status, 400);
}

TEST_F(WSServerTest, MalformedAndBinaryMessagesGetNoAnswerAndKeepTheConnection) {
    test::ScopedLogCapture cap(log::Level::Info);
    auto s = start();
    auto c = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("{not json"));
    ASSERT_TRUE(c->Send(R"({"request_id":5,"action":"version"})"));
    ASSERT_TRUE(c->Send(req("b", "version"), true));
    ASSERT_TRUE(c->Send(req("ok", "version")));
    auto got = c->Read();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(R"("request_id":"ok")"), std::string::npos) << *got;
    EXPECT_TRUE(cap->Contains("[WS] Invalid request JSON: "));
    EXPECT_TRUE(cap->Contains("[WS] Received non-text message, ignoring"));
}

TEST_F(WSServerTest, ResponsesLeaveInCompletionOrder) {
    auto s = start();
    auto c = WsTestClient::Connect(s->Port());
    ASSERT_TRUE(c);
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
    c->Send(req("a", "version"));
    ASSERT_TRUE(c->Read());
    c->Send(std::string(1024 * 1024 + 1, 'x'));
    c->Send(req("b", "version"));
    EXPECT_FALSE(c->Read(std::chrono::seconds(3)));
}

TEST_F(WSServerTest, PushReachesEveryClient) {
    auto s = start();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(WsTestClient::Connect(s->Port()));
    for (auto& c : clients) ASSERT_TRUE(c);
    for (int i = 0; i < 100 && s->ClientCount() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(s->ClientCount(), 3u);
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
    for (int i = 0; i < 200 && s->ClientCount() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s->ClientCount(), 0u);
    bool errorLine = false, debugLine = false;
    for (const auto& l : cap->Lines()) {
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
    o.port = s->Port();
    o.installPusher = false;
    auto second = WSServer::New(o);
    auto r = second->Start();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("bind"), std::string::npos) << r.error().message;

    ASSERT_TRUE(s->Stop());
    EXPECT_FALSE(c->Read(std::chrono::seconds(3)));
    EXPECT_EQ(HttpRequest(s->Port(), "GET", "/ping").status, 0);
}

}  // namespace
}  // namespace tavro::control

namespace tavro::control {
namespace {

TEST(RouterMode, MarkerFileSelectsAllAddresses) {
    test::TempDir dir;
    auto marker = dir.path() / "openwrt_release";
    auto port = std::to_string(test::FreePort());
    test::ScopedEnv portEnv("TAVRO_CONTROL_PORT", port);
    {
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
    SetMessagePusher(nullptr);
}

}  // namespace
}  // namespace tavro::control
