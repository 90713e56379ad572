/*
 * Runs control actions end to end against the mock backend and checks both sides: the answer the
 * caller gets and the requests that went out. A test first sets the backend's answers and, where
 * needed, a token pair in the config store, then calls execAction and looks at requests, store,
 * pushed events or log lines. Cached answers are written in the background and events may arrive
 * late, so tests wait for them before judging. Answers may be changed between two calls of one
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api.hpp"
#include "api/auth.hpp"
#include "api/cache_codec.hpp"
#include "config/store.hpp"
#include "control/router.hpp"
#include "core/build_info.hpp"
#include "unit/api/api_fixture.hpp"

namespace tavro::testing {
namespace {

using control::execAction;

// The shape in which the backend hands out a token pair, used as the `data` of an answer.
json tokenData(const std::string& access, const std::string& refresh) {
    return {{"accessToken", access}, {"refreshToken", refresh}};
}

TEST_F(ApiTest, LoginStoresTokensHidesThemAndPushesAuthenticated) {
    const std::string access = MakeJwt(NowUnix() + 3600), refresh = MakeJwt(NowUnix() + 86400);
    AnswerJson("/api/auth/login", 0, "ok", tokenData(access, refresh));
    auto resp = execAction("login", json{{"email", "a@b.c"}, {"verificationCode", "123456"}});
    EXPECT_EQ(resp.code, 0);
    // The backend's data held both tokens, but the caller gets null; the pair goes to the store
    // checked below.
    EXPECT_TRUE(resp.data.is_null());
    auto ev = events_->WaitFor("auth-status-change");
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, json({{"isAuthenticated", true}}));
    auto stored = config::DataGet<api::AuthResult>(api::kAuthTokenKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->AccessToken, access);
    EXPECT_EQ(stored->RefreshToken, refresh);

    auto reqs = RequestsTo("/api/auth/login");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    auto body = json::parse(r.body);
    EXPECT_EQ(body["email"], "a@b.c");
    // The caller passed only the email and the code; the device id was added on the way out.
    EXPECT_EQ(body["udid"], config::GetUDID());
    // Nobody is logged in before this call, so there is no token to send.
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("User-Agent"), api::UserAgent());
    EXPECT_TRUE(
        api::UserAgent().starts_with(std::string("tavro-service/") + build::kVersion + " ("));
}

TEST_F(ApiTest, CheckAuthWithDeviceNeverStoresTokens) {
    // Routes match the whole target, so the query string is part of the key.
    AnswerJson("/api/auth/auth-with-device?dryrun=1", 0, "ok",
               tokenData(MakeJwt(NowUnix() + 60), MakeJwt(NowUnix() + 60)));
    auto resp = execAction("check_auth_with_device", json::object());
    EXPECT_EQ(resp.code, 0);
    // The opposite of login: the data reaches the caller and the store stays empty.
    EXPECT_FALSE(resp.data.is_null());
    EXPECT_FALSE(config::DataGet<api::AuthResult>(api::kAuthTokenKey));
}

TEST_F(ApiTest, ExpiredAccessTokenIsRefreshedOnceForTenConcurrentCallers) {
    const std::string fresh = MakeJwt(NowUnix() + 3600);
    // The access token is 10 s past its end and the refresh token still valid, so each caller
    // finds that a refresh is due.
    ASSERT_TRUE(config::DataSet(
        api::kAuthTokenKey, api::AuthResult{MakeJwt(NowUnix() - 10), MakeJwt(NowUnix() + 3600)}));
    AnswerJson("/api/auth/refresh", 0, "ok", tokenData(fresh, MakeJwt(NowUnix() + 7200)));
    AnswerJson("/api/user/info", 0, "ok", json{{"name", "u"}});
    // Hold each refresh a moment so every caller is waiting while it runs.
    onRequest_ = [](const test::MockRequest& r) {
        if (r.target == "/api/auth/refresh") {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&] {
            if (execAction("get_user_info", json::object()).code == 0) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 10);
    auto refreshes = RequestsTo("/api/auth/refresh");
    // One exchange served all ten callers; a refresh for each of them would show up here as ten.
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_FALSE(refreshes[0].HasHeader("Authorization"));
    auto users = RequestsTo("/api/user/info");
    ASSERT_EQ(users.size(), 10u);
    // The expired token must not go out, not even from the callers that were waiting.
    for (const auto& u : users) EXPECT_EQ(u.Header("Authorization"), "Bearer " + fresh);
}

TEST_F(ApiTest, AppConfigIsCachedForThirtySecondsAndFallsBackWhenBackendIsDown) {
    AnswerJson("/api/app/config", 0, "ok", json{{"v", 1}});
    auto first = execAction("get_app_config", json::object());
    // The answer is stored in the background; without this wait the second call could miss it and
    // reach the backend again.
    config::WaitForCacheWrites();
    auto second = execAction("get_app_config", json::object());
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(second.ToJson(), first.ToJson());
    // Two calls but one request, so the second answer came from the cache.
    EXPECT_EQ(RequestsTo("/api/app/config").size(), 1u);

    // Expired but stored: a down backend still gives the old answer.
    ASSERT_TRUE(config::CacheSet("api:cache:GET:/api/app/config",
                                 api::Answer{0, "old", ojson{{"v", 0}}}, -5));
    // The lifetime of -5 puts the entry's end in the past, so it can only serve as a fallback. Its
    // message "old" tells it apart from the answer fetched earlier.
    backend_->Stop();
    auto stale = execAction("get_app_config", json::object());
    EXPECT_EQ(stale.code, 0);
    EXPECT_EQ(stale.message, "old");

    // Nothing stored: the classified transport failure.
    ASSERT_TRUE(config::DataDelete("api:cache:GET:/api/app/config"));
    auto down = execAction("get_app_config", json::object());
    // The stopped server refuses the connection, which is classified as 105.
    EXPECT_EQ(down.code, 105);
    EXPECT_EQ(down.message, "无法连接到服务器，请稍后重试");
    auto user = execAction("get_user_info", json::object());
    EXPECT_EQ(user.code, 105);
}

TEST_F(ApiTest, CachedActionWithErrorCodeAndNothingStoredAnswers500) {
    AnswerJson("/api/app/config", 3, "broken");
    auto resp = execAction("get_app_config", json::object());
    // The backend's code 3 is not passed on here. An action without caching does relay such a
    // code, as the test with code 7 below shows.
    EXPECT_EQ(resp.code, 500);
    EXPECT_EQ(resp.message, "请求处理失败");
}

TEST_F(ApiTest, InviteCodesCacheKeyIgnoresTheBody) {
    AnswerJson("/api/invite/my-codes", 0, "page1", json::array());
    auto a = execAction("get_my_invite_codes", json{{"page", 1}});
    // The first answer must be in the cache before the backend's answer changes, or the second
    // call might fetch "page2".
    config::WaitForCacheWrites();
    AnswerJson("/api/invite/my-codes", 0, "page2", json::array());
    auto b = execAction("get_my_invite_codes", json{{"page", 2}});
    EXPECT_EQ(a.message, "page1");
    // Page 2 gets the answer stored for page 1, because the key holds method and path but not the
    // params.
    EXPECT_EQ(b.message, "page1");
    // A GET carries the params as its JSON body.
    auto reqs = RequestsTo("/api/invite/my-codes");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(json::parse(reqs[0].body), json({{"page", 1}}));
    // The type of `page` is checked even though a cached answer is at hand.
    EXPECT_EQ(execAction("get_my_invite_codes", json{{"page", "x"}}).code, 400);
}

TEST_F(ApiTest, UnauthorizedAnswerClearsAuthOnlyWithoutValidRefreshToken) {
    AnswerJson("/api/user/info", 401, "unauthorized");
    // First half: with a valid refresh token the 401 is relayed, but no event is pushed and the
    // pair stays. This half has to come first, as the event log is not cleared and the second half
    // adds an event.
    ASSERT_TRUE(config::DataSet(api::kAuthTokenKey,
                                api::AuthResult{MakeJwt(NowUnix() + 60), MakeJwt(NowUnix() + 60)}));
    EXPECT_EQ(execAction("get_user_info", json::object()).code, 401);
    EXPECT_TRUE(events_->Settled().empty());
    EXPECT_TRUE(config::DataGet<api::AuthResult>(api::kAuthTokenKey));

    // Second half: the same answer without a stored pair now pushes the logged-out state.
    ASSERT_TRUE(config::DataDelete(api::kAuthTokenKey));
    EXPECT_EQ(execAction("get_user_info", json::object()).code, 401);
    auto ev = events_->WaitFor("auth-status-change");
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, json({{"isAuthenticated", false}}));
}

TEST_F(ApiTest, MembershipAndUpgradeCodesPushTheirEvents) {
    // 402 and 406 are codes inside the JSON body; the HTTP status is 200 in both cases.
    AnswerJson("/api/user/info", 402, "expired");
    EXPECT_EQ(execAction("get_user_info", json::object()).code, 402);
    auto m = events_->WaitFor("membership-status-change");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, json({{"isExpired", true}}));

    AnswerJson("/api/auth/code", 406, "please upgrade");
    EXPECT_EQ(execAction("get_auth_code", json{{"email", "a@b.c"}}).code, 406);
    auto u = events_->WaitFor("upgrade-required");
    ASSERT_TRUE(u);
    // The backend's message travels with the event, so the listener can show it.
    EXPECT_EQ(*u, json({{"isRequired", true}, {"message", "please upgrade"}}));
}

TEST_F(ApiTest, AnswersAreRelayedWhateverTheHttpStatus) {
    Answer("/api/user/info", {500, R"({"code":7,"message":"x","data":null})"});
    auto r = execAction("get_user_info", json::object());
    // HTTP 500 with a well-formed body still counts as an answer, so its own code 7 and message
    // win.
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.message, "x");

    Answer("/api/user/info", {502, "<html>bad gateway</html>", "text/html"});
    auto html = execAction("get_user_info", json::object());
    // This body is not JSON, so there is no code to relay and the general failure takes its place.
    EXPECT_EQ(html.code, 500);
    EXPECT_EQ(html.message, "请求处理失败");
}

TEST_F(ApiTest, ACodeBeyondIntIsRefusedNotNarrowedIntoSuccess) {
    // 2^32 would read as 0, the backend's success code.
    Answer("/api/user/info", {200, R"({"code":4294967296,"message":"x","data":{"vip":true}})"});
    auto r = execAction("get_user_info", json::object());
    // The HTTP status is 200 and the JSON well formed, so the size of the code alone causes the
    // refusal.
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.message, "请求处理失败");
}

TEST_F(ApiTest, EmptyParamsSendNoBody) {
    AnswerJson("/api/auth/code", 0, "ok");
    EXPECT_EQ(execAction("get_auth_code", json::object()).code, 0);
    auto reqs = RequestsTo("/api/auth/code");
    ASSERT_EQ(reqs.size(), 1u);
    // An empty object means no body at all, not the two characters "{}".
    EXPECT_TRUE(reqs[0].body.empty());
    EXPECT_FALSE(reqs[0].HasHeader("Content-Length"));
}

TEST_F(ApiTest, RegisterDeviceRemarkDefaultsToHostNameButKeepsAnEmptyOne) {
    AnswerJson("/api/auth/register-with-device", 0, "ok");
    EXPECT_EQ(execAction("register_device", json::object()).code, 0);
    EXPECT_EQ(execAction("register_device", json{{"remark", ""}}).code, 0);
    auto reqs = RequestsTo("/api/auth/register-with-device");
    ASSERT_EQ(reqs.size(), 2u);
    // Zero-filled and one byte longer than gethostname may use, so even a cut-off name ends in a
    // zero byte.
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    // An empty host name falls back to "Mac".
    std::string expected = host[0] ? host : "Mac";
    EXPECT_EQ(json::parse(reqs[0].body)["remark"], expected);
    // A remark that is present but empty is the caller's choice and is sent as it is.
    EXPECT_EQ(json::parse(reqs[1].body)["remark"], "");
    EXPECT_EQ(execAction("register_device", json{{"remark", 5}}).code, 400);
}

// The bearer token goes only to the entry: a caller-named URL of any other origin gets none.
TEST_F(ApiTest, BearerTokenIsNeverSentToAnotherHost) {
    const std::string access = MakeJwt(NowUnix() + 3600);
    ASSERT_TRUE(
        config::DataSet(api::kAuthTokenKey, api::AuthResult{access, MakeJwt(NowUnix() + 3600)}));
    // A second server as the foreign origin. It answers each target with success, so the call
    // itself works and only the missing header sets it apart.
    test::MockHttpServer other([](const test::MockRequest&) {
        return test::MockResponse{200, R"({"code":0,"message":"ok","data":null})"};
    });
    AnswerJson("/api/x", 0, "ok");
    // Three ways to name a target: a bare path, the full URL of the entry, and the full URL of
    // another server. The first two lead to the same origin and must both carry the token.
    auto viaPath = execAction("api_request", json{{"url", "/api/x"}, {"method", "GET"}});
    auto viaEntryUrl = execAction(
        "api_request", json{{"url", backend_->Url() + "/api/x"},
                            {"method", "GET"},
                            {"headers", {{"X-Extra", "1"}, {"content-type", "text/plain"}}}});
    auto elsewhere =
        execAction("api_request", json{{"url", other.Url() + "/steal"}, {"method", "POST"}});
    EXPECT_EQ(viaPath.code, 0);
    EXPECT_EQ(viaEntryUrl.code, 0);
    EXPECT_EQ(elsewhere.code, 0);
    auto mine = RequestsTo("/api/x");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].Header("Authorization"), "Bearer " + access);
    EXPECT_EQ(mine[1].Header("Authorization"), "Bearer " + access);
    EXPECT_EQ(mine[1].Header("X-Extra"), "1");
    // A caller's header replaces the built-in one of the same name, whatever its case.
    EXPECT_EQ(mine[1].Header("Content-Type"), "text/plain");
    size_t contentTypes = 0;
    // A match adds 1, so the sum tells a replaced header (1) from a repeated one (2).
    for (const auto& [n, v] : mine[1].headers) contentTypes += n == "Content-Type";
    EXPECT_EQ(contentTypes, 1u);
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
}

TEST_F(ApiTest, ApiRequestWithBadParamsAnswers400) {
    EXPECT_EQ(execAction("api_request", json{{"url", 1}}).code, 400);
    // The url and method are fine here; the body is refused because it is text, not an object.
    auto r = execAction("api_request", json{{"url", "/x"}, {"method", "GET"}, {"body", "text"}});
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.message, "参数不正确");
}

TEST_F(ApiTest, CredentialsNeverReachTheLog) {
    // The extra claim gives each token its own payload, so the search below looks for two distinct
    // strings.
    const std::string access = MakeJwt(NowUnix() + 3600, ",\"sub\":\"secret-access\"");
    const std::string refresh = MakeJwt(NowUnix() + 86400, ",\"sub\":\"secret-refresh\"");
    AnswerJson("/api/auth/login", 0, "ok", tokenData(access, refresh));
    // Secrets in an answer, at the top level and one level down, to check that nested fields are
    // masked as well.
    AnswerJson("/api/echo", 0, "ok",
               json{{"accessToken", "answer-access-secret"},
                    {"nested", {{"refreshToken", "answer-refresh-secret"}}},
                    {"verificationCode", "answer-code-secret"}});
    // Installed before the first action and at the lowest level, so detailed lines are searched
    // too.
    test::ScopedLogCapture logs(log::Level::Trace);
    ASSERT_EQ(
        execAction("login", json{{"email", "a@b.c"}, {"verificationCode", "code-secret-42"}}).code,
        0);
    // Puts secrets into a request header, spelled in lower case, and into the body.
    ASSERT_EQ(
        execAction("api_request", json{{"url", "/api/echo"},
                                       {"method", "POST"},
                                       {"headers", {{"authorization", "Bearer header-secret"}}},
                                       {"body", {{"refreshToken", "body-refresh-secret"}}}})
            .code,
        0);
    // Force a failing exchange too: its error lines log the headers.
    backend_->Stop();
    execAction("api_request", json{{"url", "/api/echo"}, {"method", "GET"}});
    // Without any lines the loop below would pass without having checked anything.
    ASSERT_FALSE(logs->Lines().empty());
    for (const auto& line : logs->Lines()) {
        for (std::string secret :
             {access, refresh, std::string("code-secret-42"), std::string("header-secret"),
              std::string("body-refresh-secret"), std::string("answer-access-secret"),
              std::string("answer-refresh-secret"), std::string("answer-code-secret")}) {
            // The whole line is printed on failure, to show which log statement let the value
            // through.
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // Shows that the request logging itself was captured, so the missing secrets are not due to
    // missing lines.
    EXPECT_TRUE(logs->Contains("[api-call] 开始API请求:"));
}

TEST_F(ApiTest, TunnelListComesFromTheBackend) {
    // The caller passes no params; the protocol in the query string is added by the action.
    AnswerJson("/api/tunnels?protocol=q9wss", 0, "ok",
               json{{"pagination", nullptr}, {"items", json::array()}});
    auto list = execAction("get_api_tunnels", json::object());
    EXPECT_EQ(list.code, 0) << list.message;
    // The backend sends an object with pagination and items, while the caller gets the bare array.
    EXPECT_TRUE(list.data.is_array());
}

}  // namespace
}  // namespace tavro::testing
