/*
 * Checks how token expiry is read and how the stored token pair decides between using a token,
 * refreshing it and being logged out. The parsing and expiry tests work on values alone. The
 * AuthTest cases seed a pair in the config store, call the api function or control action, then
 * look at the result, the requests the mock backend received and what the store holds afterwards.
 */
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "control/router.hpp"
#include "unit/api/api_fixture.hpp"

namespace tavro::testing {
namespace {

TEST(ParseJWTExpTest, FormatRules) {
    EXPECT_EQ(*api::parseJWTExp(MakeJwt(1700000000)), 1700000000);
    // A missing exp reads as 0 and is not an error.
    EXPECT_EQ(*api::parseJWTExp("a." + std::string("e30") + ".c"), 0);  // {} has no exp
    // Exactly three parts are accepted: two fail here and four on the next line.
    EXPECT_FALSE(api::parseJWTExp("a.b"));
    EXPECT_FALSE(api::parseJWTExp("a.e30.c.d"));
    EXPECT_EQ(api::parseJWTExp("a.b").error().message, "invalid token format");
    // Padding is rejected: "e30=" is the padded form of "{}".
    EXPECT_FALSE(api::parseJWTExp("a.e30=.c"));
    EXPECT_FALSE(api::parseJWTExp("a.e30+.c"));  // not the URL alphabet
    EXPECT_FALSE(api::parseJWTExp("a.WzFd.c"));  // [1]: not an object
    // The payload becomes {"exp":0,"x":}, which is not valid JSON; the added "x" only lengthens
    // the last part.
    EXPECT_FALSE(api::parseJWTExp(MakeJwt(0, ",\"x\":") + "x"));
    std::string floatExp = "{\"exp\":1.5}";
    std::string b64 = EncodeBase64(floatExp);
    while (b64.back() == '=') b64.pop_back();
    // A fractional exp is refused, not cut down to 1.
    EXPECT_FALSE(api::parseJWTExp("a." + b64 + ".c"));
}

TEST(AuthResultTest, ExpiryHasNoMargin) {
    // The access token comes first, then the refresh token. One second left still counts as valid,
    // one second past as expired.
    api::AuthResult soon{MakeJwt(NowUnix() + 1), MakeJwt(NowUnix() - 1)};
    EXPECT_FALSE(soon.IsAccessTokenExpired());
    EXPECT_TRUE(soon.IsRefreshTokenExpired());
    // A token that cannot be parsed, here with two parts instead of three, counts as expired.
    EXPECT_TRUE((api::AuthResult{"x.y", ""}.IsAccessTokenExpired()));
}

class AuthTest : public ApiTest {};

TEST_F(AuthTest, AccessTokenStates) {
    // Logged out.
    auto none = api::GetAccessToken();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    // Valid: returned without any request.
    std::string valid = MakeJwt(NowUnix() + 1);
    ASSERT_TRUE(
        config::DataSet(api::kAuthTokenKey, api::AuthResult{valid, MakeJwt(NowUnix() + 60)}));
    EXPECT_EQ(*api::GetAccessToken(), valid);
    // Both expired: empty, no request.
    ASSERT_TRUE(config::DataSet(api::kAuthTokenKey,
                                api::AuthResult{MakeJwt(NowUnix() - 1), MakeJwt(NowUnix() - 1)}));
    EXPECT_EQ(*api::GetAccessToken(), "");
    // Covers all three states above, so it has to stay ahead of the refresh step.
    EXPECT_TRUE(backend_->Requests().empty());
    // Refreshable, but the refusal carries no tokens: an empty pair is stored (logged out).
    const std::string refresh = MakeJwt(NowUnix() + 60);
    ASSERT_TRUE(
        config::DataSet(api::kAuthTokenKey, api::AuthResult{MakeJwt(NowUnix() - 1), refresh}));
    AnswerJson("/api/auth/refresh", 401, "no");
    // A refusal is a successful result with an empty token, unlike the failed exchange in the next
    // test, which is an error.
    EXPECT_EQ(*api::GetAccessToken(), "");
    auto reqs = RequestsTo("/api/auth/refresh");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json::parse(reqs[0].body), json({{"refreshToken", refresh}}));
    // The record itself remains, with an empty access token in it, and that reads as not
    // authenticated.
    auto stored = config::DataGet<api::AuthResult>(api::kAuthTokenKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->AccessToken, "");
    EXPECT_FALSE(api::GetAuthStatus());
}

TEST_F(AuthTest, FailedRefreshKeepsThePairAndTheRequestGoesWithoutToken) {
    api::AuthResult pair{MakeJwt(NowUnix() - 1), MakeJwt(NowUnix() + 60)};
    ASSERT_TRUE(config::DataSet(api::kAuthTokenKey, pair));
    // An HTML page is no answer about the token, so the pair must survive for a later attempt.
    Answer("/api/auth/refresh", {502, "<html/>", "text/html"});
    AnswerJson("/api/user/info", 0, "ok");
    // Tests for an error result; an empty token would pass as true here.
    EXPECT_FALSE(api::GetAccessToken());
    EXPECT_EQ(control::execAction("get_user_info", json::object()).code, 0);
    auto users = RequestsTo("/api/user/info");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_FALSE(users[0].HasHeader("Authorization"));
    EXPECT_EQ(config::DataGet<api::AuthResult>(api::kAuthTokenKey)->AccessToken, pair.AccessToken);
}

TEST_F(AuthTest, AuthStatusFollowsTheRefreshToken) {
    EXPECT_EQ(control::execAction("get_auth_status", json::object()).data,
              ojson({{"isAuthenticated", false}}));
    // The access token ran out 100 s ago, yet the live refresh token is enough to count as
    // authenticated.
    ASSERT_TRUE(config::DataSet(
        api::kAuthTokenKey, api::AuthResult{MakeJwt(NowUnix() - 100), MakeJwt(NowUnix() + 100)}));
    auto r = control::execAction("get_auth_status", json::object());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "认证状态获取成功");
    EXPECT_EQ(r.data, ojson({{"isAuthenticated", true}}));
}

TEST_F(AuthTest, LogoutClearsTheStoreButKeepsHostNetworkBackups) {
    ASSERT_TRUE(config::DataSet(
        api::kAuthTokenKey, api::AuthResult{MakeJwt(NowUnix() + 100), MakeJwt(NowUnix() + 100)}));
    ASSERT_TRUE(config::DataSet("dns_backup_darwin", std::string("dns")));
    ASSERT_TRUE(config::DataSet("default_gateway_backup_darwin", std::string("gw")));
    // A cached answer, to show that logout clears more than the token pair.
    ASSERT_TRUE(config::DataSet("api:cache:GET:/api/app/config", std::string("x")));
    auto r = control::execAction("logout", json::object());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "登出成功");
    EXPECT_FALSE(config::DataGet<api::AuthResult>(api::kAuthTokenKey));
    EXPECT_FALSE(config::DataGet<std::string>("api:cache:GET:/api/app/config"));
    // The fixture stored this entry setting in SetUp, and logout removes it too.
    EXPECT_FALSE(config::DataGet<std::string>(entry::kStoreKey));
    EXPECT_EQ(*config::DataGet<std::string>("dns_backup_darwin"), "dns");
    EXPECT_EQ(*config::DataGet<std::string>("default_gateway_backup_darwin"), "gw");
    // The push may land after the action has returned, so the test waits for it.
    auto ev = events_->WaitFor("auth-status-change");
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, json({{"isAuthenticated", false}}));
    EXPECT_FALSE(config::GetConfig().Q9.ActiveTunnel);
}

}  // namespace
}  // namespace tavro::testing
