/*
 * Runs actions through the router against a small local table and the built-in one, then checks
 * the broadcast path from event to installed pusher. Log output is captured in several tests
 * because part of the contract is visible only there: unknown actions, redacted credentials,
 * dropped messages and faults in a pusher. The pusher is process-wide state, so the tests that set
 * it also arrange for its removal. Its calls run on another task, which is why results are awaited
 * through futures or polling.
 */
#include "control/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/scoped.hpp"
#include "support/test_util.hpp"

namespace tavro::control {
namespace {

using test::ScopedLogCapture;

struct NameParams {
    std::string name;
    static Result<NameParams> FromJson(const json& j) {
        NameParams p;
        FieldReader r(j, "NameParams");
        r.Text("name", p.name);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

ActionTable sampleTable() {
    ActionTable t;
    // A parameter of the wrong type becomes a 400 answer here, so the caller sees a fixed message
    // while the detail goes to the log.
    t.Register("echo", [](const SRequestParams& params) {
        auto p = ParseParams<NameParams>(params);
        if (!p) {
            log::Error("[echo] 参数解析失败: {}", p.error());
            return errorResponse(400, "参数格式不正确");
        }
        return SuccessResponse("ok", ojson(p->name));
    });
    t.Register("login", [](const SRequestParams&) {
        ojson data = ojson::object();
        // The tokens sit in the answer, so the credential test below covers what a handler returns
        // as well as what it is given.
        data["accessToken"] = "AT-secret";
        data["refreshToken"] = "RT-secret";
        return SuccessResponse("登录成功", data);
    });
    return t;
}

TEST(Router, UnknownActionAnswers400AndIsLogged) {
    // The capture must exist before the action runs, otherwise its lines are missed.
    ScopedLogCapture cap(log::Level::Info);
    auto resp = execAction(sampleTable(), "nope", json::object());
    EXPECT_EQ(resp.String(), R"({"code":400,"message":"不支持的操作","data":null})");
    EXPECT_TRUE(cap->Contains("[router] 未知请求: nope"));
    EXPECT_TRUE(cap->Contains(
        R"([control][action] nope({}) -> ({"code":400,"message":"不支持的操作","data":null}))"));
}

TEST(Router, ActionNamesAreCaseSensitive) {
    EXPECT_EQ(execAction(sampleTable(), "Echo", nullptr).code, 400);
    EXPECT_EQ(execAction(sampleTable(), "echo", nullptr).code, 0);
}

TEST(Router, ParamsDecodingFollowsTypes) {
    auto table = sampleTable();
    // Missing params reach the handler as an empty record.
    EXPECT_EQ(execAction(table, "echo", nullptr).data, ojson(""));
    EXPECT_EQ(execAction(table, "echo", json::parse(R"({"name":"x","other":1})")).data,
              ojson("x"));
    auto bad = execAction(table, "echo", json::parse(R"({"name":5})"));
    EXPECT_EQ(bad.code, 400);
    EXPECT_EQ(bad.message, "参数格式不正确");
    EXPECT_TRUE(bad.data.is_null());
}

TEST(Router, ActionLogNeverShowsCredentials) {
    ScopedLogCapture cap(log::Level::Info);
    // Secrets arrive at top level and inside a nested header, and two more come back in the
    // answer; all four must be absent from the log.
    execAction(sampleTable(), "login",
               json::parse(R"({"email":"a@b.c","verificationCode":"246810",
                               "headers":{"Authorization":"Bearer BT-secret"}})"));
    auto lines = cap->Lines();
    // Without this check an empty log would pass the loop below without testing anything.
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
        for (const char* secret : {"246810", "AT-secret", "RT-secret", "BT-secret"}) {
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
        }
    }
    // Redaction is selective: the e-mail field still appears, so the log line stays useful.
    EXPECT_TRUE(cap->Contains("a@b.c"));
}

TEST(Router, BuiltInTableAnswersVersion) {
    // With no table argument the call goes to the built-in actions.
    auto resp = execAction("version", nullptr);
    ASSERT_EQ(resp.code, 0);
    EXPECT_EQ(resp.message, "获取版本号成功");
    ASSERT_TRUE(resp.data.is_object());
    std::vector<std::string> keys;
    for (auto it = resp.data.begin(); it != resp.data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "build_time", "git_commit", "os", "arch"}));
    EXPECT_EQ(resp.data["version"], "0.3.6");
    EXPECT_EQ(resp.data["os"], "linux");
}

TEST(Push, BroadcastWithoutPusherIsDroppedAndLogged) {
    ScopedLogCapture cap(log::Level::Debug);
    test::Scoped noPusher([] { SetMessagePusher(nullptr); });
    SetMessagePusher(nullptr);
    broadcast("config-change", nullptr);
    EXPECT_TRUE(cap->Contains("[control] Broadcasting event: config-change"));
    EXPECT_TRUE(cap->Contains("[WARN]"));
    EXPECT_TRUE(cap->Contains("[control] No pusher set, message dropped: type=event"));
}

TEST(Push, PusherReceivesEnvelopeOnItsOwnTaskAndFaultsAreContained) {
    ScopedLogCapture cap(log::Level::Debug);
    std::promise<std::string> got;
    // The pushers below refer to locals of this test, so none may stay installed once it is over.
    test::Scoped noPusher([] { SetMessagePusher(nullptr); });
    // A promise can be set only once, so this pusher allows for a single broadcast.
    SetMessagePusher([&](std::string text) { got.set_value(std::move(text)); });
    ojson data = ojson::object();
    data["isAuthenticated"] = false;
    broadcast("auth-status-change", data);
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(),
              R"({"type":"event","request":null,"content":{"name":"auth-status-change","data":{"isAuthenticated":false}}})");

    std::promise<void> thrown;
    SetMessagePusher([&](std::string) {
        thrown.set_value();
        throw std::runtime_error("client gone");
    });
    broadcast("x");
    thrown.get_future().wait();
    // The promise is set before the throw, so the log line may come later; poll for it for about
    // one second.
    for (int i = 0; i < 100 && !cap->Contains("[control] Pusher panicked: client gone"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cap->Contains("[control] Pusher panicked: client gone"));
}

}  // namespace
}  // namespace tavro::control
