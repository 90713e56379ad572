/*
 * Keeps the session's token pair in the store and hands out access tokens that have not expired,
 * reading the expiry from the token itself. GetAccessToken returns a live stored token without
 * locking; otherwise it posts the refresh token to the backend and stores the pair that comes
 * back. Refresh and logout share one mutex, so a logout waits for a running refresh to write its
 * pair before it clears the store.
 */
#include "api/auth.hpp"

#include <chrono>
#include <mutex>

#include "api/api.hpp"
#include "config/store.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"

namespace tavro::api {
namespace {

// Held by a refresh (from the second read of the stored pair to its end) and by logout.
std::mutex g_refreshMu;

std::int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A token that cannot be parsed, the empty one included, counts as expired. The last second still
// passes: with exp 1000 the token is live at 1000 and expired at 1001.
bool expired(std::string_view token) {
    auto exp = parseJWTExp(token);
    return !exp || *exp < nowUnix();
}

// A missing or null member becomes an empty string, and an empty token later reads as expired;
// only a value of another type fails.
Result<std::string> textMember(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return failf("json: {} is {}, not a string", key, it->type_name());
    return it->get<std::string>();
}

}  // namespace

ojson AuthResult::ToJson() const {
    ojson j = ojson::object();
    j["accessToken"] = AccessToken;
    j["refreshToken"] = RefreshToken;
    return j;
}

Result<AuthResult> AuthResult::FromJson(const json& j) {
    AuthResult r;
    if (j.is_null()) return r;
    if (!j.is_object()) return failf("json: cannot decode {} as a token pair", j.type_name());
    auto a = textMember(j, "accessToken");
    if (!a) return std::unexpected(a.error());
    auto rt = textMember(j, "refreshToken");
    if (!rt) return std::unexpected(rt.error());
    r.AccessToken = std::move(*a);
    r.RefreshToken = std::move(*rt);
    return r;
}

bool AuthResult::IsAccessTokenExpired() const {
    return expired(AccessToken);
}
bool AuthResult::IsRefreshTokenExpired() const {
    return expired(RefreshToken);
}

Result<std::int64_t> parseJWTExp(std::string_view token) {
    size_t first = token.find('.');
    if (first == std::string_view::npos) return fail("invalid token format");
    size_t second = token.find('.', first + 1);
    // Exactly two dots are allowed. For "aa.bbb.cc" first is 2 and second is 6, so the payload
    // taken below is the 3 characters from index 3.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return fail("invalid token format");
    }
    auto payload = DecodeBase64(token.substr(first + 1, second - first - 1), kBase64RawUrl);
    if (!payload) return std::unexpected(payload.error());
    auto j = ParseJson(std::string_view(reinterpret_cast<const char*>(payload->data()),
                                        payload->size()));
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return failf("json: cannot decode {} as token claims", j->type_name());
    auto it = j->find("exp");
    // Zero lies in 1970, so a token without exp is treated as expired rather than as endless.
    if (it == j->end() || it->is_null()) return std::int64_t{0};
    if (it->is_number_integer()) {
        // The JSON library keeps non-negative integers unsigned; 9223372036854775808 would turn
        // negative in the conversion, so it is refused.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return fail("json: exp overflows a 64-bit integer");
        }
        return it->get<std::int64_t>();
    }
    return failf("json: exp is {}, not an integer", it->type_name());
}

std::optional<AuthResult> getToken() {
    auto t = config::DataGet<AuthResult>(kAuthTokenKey);
    if (!t) {
        log::Error("[auth] 获取认证令牌失败: {}", t.error());
        return std::nullopt;
    }
    return std::move(*t);
}

Result<std::string> GetAccessToken() {
    log::Debug("[auth] GetAccessToken called");
    auto token = getToken();
    if (!token) {
        log::Debug("[auth] no token found in storage");
        return std::string();
    }
    log::Debug("[auth] found token in storage, access token length: {}", token->AccessToken.size());
    if (!token->IsAccessTokenExpired()) {
        log::Debug("[auth] returning valid access token (length: {})", token->AccessToken.size());
        return token->AccessToken;
    }
    log::Debug("[auth] access token expired, checking refresh token");
    if (token->IsRefreshTokenExpired()) {
        log::Info("[auth] 认证已过期");
        return std::string();
    }
    const std::string refreshToken = token->RefreshToken;
    // Taken only once a refresh is due, so callers with a live token do not wait for another
    // caller's network request.
    std::lock_guard lk(g_refreshMu);
    // Another caller may have renewed the pair while this one waited for the lock.
    if (auto again = config::DataGet<AuthResult>(kAuthTokenKey);
        again && !again->IsAccessTokenExpired()) {
        return again->AccessToken;
    }
    ApiRequest req;
    req.URL = std::string(kRefreshPath);
    req.Method = "POST";
    req.Body = json{{"refreshToken", refreshToken}};
    // The empty chain matters: addAuthHeaderMiddleware would call back into GetAccessToken, which
    // could try to take this non-recursive mutex a second time on the same thread.
    auto answer = api(req, {});
    if (!answer) return std::unexpected(answer.error());
    AuthResult pair;
    if (auto decoded = AuthResult::FromJson(json::parse(Dump(answer->data), nullptr, false));
        decoded) {
        pair = std::move(*decoded);
    }
    (void)config::DataSet(kAuthTokenKey, pair);
    return pair.AccessToken;
}

bool GetAuthStatus() {
    auto token = getToken();
    // The refresh token decides, because an expired access token can still be renewed without a
    // new login.
    bool ok = token && !token->IsRefreshTokenExpired();
    log::Debug("[auth] 认证状态: {{IsAuthenticated:{}}}", ok);
    return ok;
}

Result<> Logout(const EventSink& events) {
    log::Debug("[auth] 开始用户登出");
    std::lock_guard lk(g_refreshMu);
    // Everything goes except the host-network backups: without them a VPN that is still up could
    // never give the machine its own DNS and routes back.
    if (auto r = config::DataClear(config::kLogoutKeptKeys); !r) {
        log::Error("[auth] 清理本地存储失败: {}", r.error());
        return r;
    }
    (void)config::DataDelete(kAuthTokenKey);
    log::Info("[auth] 用户登出成功");
    // The sink runs with the mutex still held, so a listener must not call Logout from inside it.
    events("auth-status-change", ojson{{"isAuthenticated", false}});
    return {};
}

}  // namespace tavro::api
