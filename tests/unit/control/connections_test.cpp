// The live connection actions and the "connections-update" event, driven over the control
// WebSocket the way the desktop application drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "control/connection_feed.hpp"
#include "control/connection_list.hpp"
#include "control/handlers_connections.hpp"
#include "control/router.hpp"
#include "control/ws_server.hpp"
#include "core/runtime.hpp"
#include "support/test_util.hpp"
#include "support/ws_client.hpp"

namespace tavro::control {
namespace {

using namespace std::chrono_literals;
using test::WsTestClient;

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One control client that keeps the events arriving while it waits for an answer.
class Client {
public:
    explicit Client(std::uint16_t port) : ws_(WsTestClient::Connect(port)) {}
    bool ok() const { return ws_ != nullptr; }

    ojson Call(const std::string& action, const json& params = nullptr) {
        std::string id = std::to_string(++lastId_);
        json req{{"request_id", id}, {"action", action}, {"params", params}};
        EXPECT_TRUE(ws_->Send(req.dump()));
        while (auto text = ws_->Read(5s)) {
            ojson m = ojson::parse(*text);
            if (m["type"] == "event") {
                events_.push_back(m["content"]);
            } else if (m["request"]["request_id"] == id) {
                return m["content"];
            }
        }
        ADD_FAILURE() << "no answer to " << action;
        return nullptr;
    }

    // The next "connections-update" event's data, or null when none comes within `limit`.
    ojson NextUpdate(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!events_.empty()) {
                ojson e = std::move(events_.front());
                events_.pop_front();
                if (e["name"] == "connections-update") return e["data"];
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return nullptr;
            auto text = ws_->Read(left);
            if (!text) return nullptr;
            ojson m = ojson::parse(*text);
            if (m["type"] == "event") events_.push_back(m["content"]);
        }
    }

    void Close() { ws_->Close(); }

private:
    std::unique_ptr<WsTestClient> ws_;
    std::deque<ojson> events_;
    int lastId_ = 0;
};

std::vector<std::uint64_t> idsOf(const ojson& data) {
    std::vector<std::uint64_t> ids;
    for (const auto& c : data["connections"]) ids.push_back(c["id"].get<std::uint64_t>());
    return ids;
}

class ConnectionActionsTest : public ::testing::Test {
protected:
    // A short period keeps the suite quick; what is checked does not depend on its length.
    static constexpr auto kPeriod = 100ms;

    void SetUp() override {
        feed = ConnectionFeed::New(registry, runtime::Io().get_executor(), kPeriod);
        auto table = std::make_shared<ActionTable>();
        RegisterConnectionHandlers(*table, registry, feed);
        actions = table;
        WSServer::Options o;
        o.port = 0;
        o.installPusher = false;
        o.serviceActions = table;
        server = WSServer::New(o);
        ASSERT_TRUE(server->Start());
    }
    void TearDown() override {
        (void)server->Stop();
        feed->Stop();
    }
    std::shared_ptr<tun::ConnectionRegistry::Entry> add(std::string destination,
                                                        std::function<void()> closer = [] {}) {
        return registry->Add("tcp", "198.18.0.1:40000", std::move(destination),
                             std::move(closer));
    }

    std::shared_ptr<tun::ConnectionRegistry> registry = std::make_shared<tun::ConnectionRegistry>(
        [](std::string_view ip) { return ip == "1.1.1.1" ? "one.one.one.one" : ""; });
    std::shared_ptr<ConnectionFeed> feed;
    std::shared_ptr<const ActionTable> actions;
    std::shared_ptr<WSServer> server;
};

TEST_F(ConnectionActionsTest, GetConnectionsListsEveryFlowWithItsFields) {
    auto e = add("1.1.1.1:443");
    e->SetRoute("PROXY", "DOMAIN-SUFFIX,one.one");
    e->AddUpload(517);
    e->AddDownload(4096);
    auto dialing = add("[2001:db8::1]:80");
    Client c(server->Port());
    ASSERT_TRUE(c.ok());

    ojson answer = c.Call("get_connections");
    EXPECT_EQ(answer["code"], 0);
    EXPECT_EQ(answer["message"], "获取连接列表成功");
    auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                     registry->Snapshot()[0].start.time_since_epoch())
                     .count();
    EXPECT_EQ(Dump(answer["data"]["connections"][0]), fmt::format(R"({{"id":{},"network":"tcp","source":"198.18.0.1:40000",)"
                                       R"("destination":"1.1.1.1:443","host":"one.one.one.one","inbound":"tun",)"
                                       R"("target":"PROXY","rule":"DOMAIN-SUFFIX,one.one",)"
                                       R"("upload":517,"download":4096,"start":{}}})",
                                       e->Id(), start));
    EXPECT_EQ(idsOf(answer["data"]), (std::vector{e->Id(), dialing->Id()}));
    EXPECT_EQ(answer["data"]["connections"][1]["target"], "");

    e.reset();
    dialing.reset();
    EXPECT_EQ(c.Call("get_connections")["data"].dump(), R"({"connections":[]})");
}

TEST_F(ConnectionActionsTest, CloseConnectionAsksTheFlowToEnd) {
    int closed = 0;
    auto e = add("1.1.1.1:443", [&] { ++closed; });
    Client c(server->Port());
    ASSERT_TRUE(c.ok());

    ojson ok = c.Call("close_connection", {{"id", e->Id()}});
    EXPECT_EQ(ok.dump(), R"({"code":0,"message":"关闭连接成功","data":null})");
    EXPECT_EQ(closed, 1);

    std::uint64_t gone = e->Id() + 1000;
    ojson unknown = c.Call("close_connection", {{"id", gone}});
    EXPECT_EQ(unknown.dump(), R"({"code":404,"message":"连接不存在","data":null})");

    struct Case {
        const char* params;
        const char* message;
    } cases[] = {
        {"{}", "无效的连接ID"},
        {"null", "无效的连接ID"},
        {R"({"id":0})", "无效的连接ID"},
        {R"({"id":-3})", "无效的连接ID"},
        {R"({"id":"1"})", "参数格式不正确"},
        {R"({"id":1.5})", "参数格式不正确"},
        {R"({"id":null})", "无效的连接ID"},
    };
    for (const auto& bad : cases) {
        test::ScopedLogCapture cap(log::Level::Info);
        ojson r = c.Call("close_connection", json::parse(bad.params));
        EXPECT_EQ(r["code"], 400) << bad.params;
        EXPECT_EQ(r["message"], bad.message) << bad.params;
        if (std::string_view(bad.message) == "参数格式不正确") {
            EXPECT_TRUE(cap->Contains("[HandleCloseConnection] 参数解析失败: ")) << bad.params;
        }
    }
    EXPECT_EQ(closed, 1);
}

TEST_F(ConnectionActionsTest, UpdatesReachOnlyWatchingClients) {
    Client watcher(server->Port()), bystander(server->Port());
    ASSERT_TRUE(watcher.ok() && bystander.ok());
    EXPECT_FALSE(feed->Ticking());

    ojson on = watcher.Call("watch_connections", {{"enabled", true}});
    EXPECT_EQ(on["code"], 0);
    EXPECT_TRUE(feed->Ticking());
    // A new watcher gets the list as it stands, even when nothing changes.
    ojson initial = watcher.NextUpdate(5s);
    ASSERT_FALSE(initial.is_null());
    EXPECT_EQ(initial.dump(), R"({"connections":[]})");

    auto a = add("1.1.1.1:443");
    ojson withA = watcher.NextUpdate(5s);
    EXPECT_EQ(idsOf(withA), (std::vector{a->Id()}));
    EXPECT_EQ(withA["connections"][0]["host"], "one.one.one.one");

    auto b = add("192.0.2.7:80");
    a.reset();
    ojson withB = watcher.NextUpdate(5s);
    // Changes between two ticks arrive together; the one in between may or may not be seen.
    if (idsOf(withB).size() == 2) withB = watcher.NextUpdate(5s);
    EXPECT_EQ(idsOf(withB), (std::vector{b->Id()}));

    EXPECT_TRUE(bystander.NextUpdate(10 * kPeriod).is_null());

    ojson off = watcher.Call("watch_connections", {{"enabled", false}});
    EXPECT_EQ(off["code"], 0);
    EXPECT_FALSE(feed->Ticking());
    b.reset();
    EXPECT_TRUE(watcher.NextUpdate(10 * kPeriod).is_null());
}

TEST_F(ConnectionActionsTest, NoEventWhileTheListStaysTheSame) {
    Client c(server->Port());
    ASSERT_TRUE(c.ok());
    auto e = add("1.1.1.1:443");
    ASSERT_EQ(c.Call("watch_connections", {{"enabled", true}})["code"], 0);
    // Asking twice is one watch, not two.
    ASSERT_EQ(c.Call("watch_connections", {{"enabled", true}})["code"], 0);
    EXPECT_EQ(feed->Watchers(), 1u);
    ASSERT_FALSE(c.NextUpdate(5s).is_null());
    EXPECT_TRUE(c.NextUpdate(10 * kPeriod).is_null());

    for (int i = 0; i < 5; ++i) e->AddDownload(100);
    ojson moved = c.NextUpdate(5s);
    ASSERT_FALSE(moved.is_null());
    auto shown = moved["connections"][0]["download"].get<int>();
    if (shown != 500) shown = c.NextUpdate(5s)["connections"][0]["download"].get<int>();
    EXPECT_EQ(shown, 500);
    EXPECT_TRUE(c.NextUpdate(10 * kPeriod).is_null());
}

TEST_F(ConnectionActionsTest, WatchEndsWithTheClientAndWithTheService) {
    {
        Client c(server->Port());
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.Call("watch_connections", {{"enabled", true}})["code"], 0);
        EXPECT_EQ(feed->Watchers(), 1u);
        c.Close();
    }
    EXPECT_TRUE(waitUntil([&] { return feed->Watchers() == 0; }));
    EXPECT_FALSE(feed->Ticking());

    Client d(server->Port());
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.Call("watch_connections", {{"enabled", true}})["code"], 0);
    EXPECT_TRUE(feed->Ticking());
    (void)server->Stop();
    EXPECT_TRUE(waitUntil([&] { return feed->Watchers() == 0; }));
    EXPECT_FALSE(feed->Ticking());

    // A watch that arrives after the service stopped starts nothing.
    feed->Stop();
    auto late = feed->Watch(nullptr);
    EXPECT_FALSE(feed->Ticking());
}

TEST_F(ConnectionActionsTest, WatchParamsAndCallersWithoutAConnection) {
    Client c(server->Port());
    ASSERT_TRUE(c.ok());
    ojson bad = c.Call("watch_connections", {{"enabled", "yes"}});
    EXPECT_EQ(bad.dump(), R"({"code":400,"message":"参数格式不正确","data":null})");
    EXPECT_EQ(feed->Watchers(), 0u);
    // A missing flag reads as false, like every other omitted parameter.
    EXPECT_EQ(c.Call("watch_connections")["code"], 0);
    EXPECT_EQ(feed->Watchers(), 0u);

    SResponse noClient = execAction(*actions, "watch_connections", json{{"enabled", true}});
    EXPECT_EQ(noClient.code, 400);
    EXPECT_EQ(feed->Watchers(), 0u);
    // The list itself needs no connection.
    EXPECT_EQ(execAction(*actions, "get_connections", nullptr).code, 0);
}

}  // namespace
}  // namespace tavro::control
