/*
 * Builds the steps that wrap a backend request. Each factory returns a closure that receives the
 * request and next(), which runs the steps further in. The token, device and remark steps change
 * the request before calling next(), while the token-saving and event steps act on the answer that
 * comes back. The cache step passes next() to the store's cache as its fetch function. The steps
 * share the stored token pair with GetAccessToken, so what one request saves or deletes decides
 * whether later ones carry a token.
 */
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "api/api.hpp"
#include "api/auth.hpp"
#include "api/cache_codec.hpp"
#include "config/cache.hpp"
#include "config/udid.hpp"
#include "core/log.hpp"
#include "entry/zarudader.hpp"

namespace tavro::api {
namespace {

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return std::nullopt;
    Origin o;
    o.scheme = u->scheme();
    for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    o.host = u->host();
    for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    o.port = u->port();
    // Filling in the default port lets an https URL without a port equal one that spells out 443.
    // Schemes other than http and https keep an empty port.
    if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
    return o;
}

// The bearer token belongs to the entry alone: a caller-named full URL of any other origin is
// sent without it, so a token cannot be handed to a host the caller picks.
bool goesToEntry(const ApiRequest& request) {
    if (!request.URL.starts_with("https://") && !request.URL.starts_with("http://")) return true;
    auto target = originOf(request.URL);
    auto entryOrigin = originOf(entry::GetEntry());
    // If either URL fails to parse, the target counts as foreign and gets no token. Paths are not
    // compared.
    return target && entryOrigin && *target == *entryOrigin;
}

std::string hostName() {
    // The zeroed buffer, with its last byte withheld from gethostname, keeps the name terminated
    // even when it is cut short.
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
    return buf;
}

}  // namespace

std::string generateCacheKey(const ApiRequest& request) {
    return fmt::format("api:cache:{}:{}", request.Method, request.URL);
}

ApiCallMiddleware addAuthHeaderMiddleware() {
    return [](ApiRequest& req, const Next& next) {
        if (!goesToEntry(req)) {
            log::Warn(
                "[api-request] Authorization not attached: request is not for the entry host");
            return next();
        }
        auto token = GetAccessToken();
        // A failed refresh does not stop the request: it goes on without the header, just as it
        // does when the user is logged out and the token is empty.
        if (!token) {
            log::Error("[api-request] Failed to get access token: {}", token.error());
        } else if (!token->empty()) {
            req.Headers["Authorization"] = "Bearer " + *token;
        }
        return next();
    };
}

ApiCallMiddleware addUdidMiddleware() {
    return [](ApiRequest& req, const Next& next) {
        // The optional must hold an object before a member can be set. With no UDID available, a
        // request that had no body still leaves this step with an empty object.
        if (!req.Body) req.Body = json::object();
        if (std::string udid = config::GetUDID(); !udid.empty()) {
            (*req.Body)["udid"] = udid;
            log::Debug("[api-request] Added UDID to request body");
        }
        return next();
    };
}

ApiCallMiddleware addRemarkMiddleware() {
    return [](ApiRequest& req, const Next& next) {
        if (!req.Body) req.Body = json::object();
        // A remark the caller supplied is kept, even a null one, since only its presence is
        // tested. The udid step, by contrast, overwrites the caller's value.
        if (!req.Body->contains("remark")) {
            std::string remark = hostName();
            if (remark.empty()) remark = "Mac";
            (*req.Body)["remark"] = remark;
            log::Debug("[api-request] Added default remark to request body: {}", remark);
        }
        return next();
    };
}

ApiCallMiddleware cacheMiddleware(long long ttlSeconds) {
    return [ttlSeconds](ApiRequest& req, const Next& next) -> Result<Answer> {
        // Taken before next() runs, so a step further in that rewrites the URL cannot change the
        // key.
        std::string key = generateCacheKey(req);
        // The store's fallback wraps the fetch error in its own text; keep the original so a
        // classified transport failure still reaches the desktop application as such.
        std::optional<Error> fetchError;
        // Captures locals and next by reference, so it may only run while this step is still on
        // the stack.
        std::function<Result<std::optional<Answer>>()> fetch =
            [&]() -> Result<std::optional<Answer>> {
            auto answer = next();
            if (!answer) {
                fetchError = answer.error();
                return std::unexpected(answer.error());
            }
            // Made an error so that only answers with code 0 reach the cache as a value. A 402
            // therefore does not leave this step as 402, and eventHookMiddleware has to sit
            // further in to see it.
            if (answer->code != 0) {
                fetchError =
                    Error(fmt::format("API返回错误: {} - {}", answer->code, answer->message));
                return std::unexpected(*fetchError);
            }
            return std::optional<Answer>(std::move(*answer));
        };
        auto cached = config::CacheWithFallback<Answer>(key, ttlSeconds, fetch);
        if (cached && cached->has_value()) return std::move(**cached);
        if (cached) return Answer{};  // nothing to cache and nothing cached: cannot happen
        log::Error("[cache] 缓存中间件执行失败: {}", cached.error());
        // A classified failure becomes an ordinary answer: a DNS error leaves as code 103 with its
        // user-facing text. This step thus returns an answer in each case, and outer steps see no
        // transport error from it.
        if (fetchError && IsNetworkError(*fetchError)) {
            return Answer{fetchError->code.value(), fetchError->code.message(), nullptr};
        }
        return ErrorAnswer(500, "请求处理失败");
    };
}

ApiCallMiddleware saveAuthResultMiddleware(EventSink events) {
    return [events = std::move(events)](ApiRequest&, const Next& next) -> Result<Answer> {
        auto answer = next();
        if (!answer) return answer;
        if (answer->code != 0 || answer->data.is_null()) return answer;
        auto pair = AuthResult::FromJson(json::parse(answer->data.dump()));
        // Data that is not a token pair, or has no access token, passes through untouched and
        // raises no event.
        if (!pair || pair->AccessToken.empty()) return answer;
        (void)config::DataSet(kAuthTokenKey, *pair);
        log::Info("[auth] Authentication tokens saved");
        // Sent after the store call, so a listener that asks for the login state at once reads the
        // store after that write was attempted.
        events("auth-status-change", ojson{{"isAuthenticated", true}});
        // The tokens stop here: outer steps and the final caller get the code and message but null
        // data.
        answer->data = nullptr;
        log::Debug("[auth] Cleared sensitive data from response");
        return answer;
    };
}

ApiCallMiddleware eventHookMiddleware(EventSink events) {
    return [events = std::move(events)](ApiRequest&, const Next& next) -> Result<Answer> {
        auto answer = next();
        // Transport errors raise no events; only a code the backend answered with says something
        // about the account.
        if (!answer) return answer;
        switch (answer->code) {
            case 401: {
                log::Warn("[api-event] API returned 401 Unauthorized");
                auto token = getToken();
                // Judged by the refresh token, because an expired access token can still be
                // renewed. A 401 with a live refresh token keeps the session and sends no event.
                if (token && !token->IsRefreshTokenExpired()) {
                    log::Warn(
                        "[api-event] Local token is still valid, not clearing auth "
                        "(possible server-side issue)");
                    break;
                }
                log::Info("[api-event] Local token is expired or missing, clearing auth");
                (void)config::DataDelete(kAuthTokenKey);
                events("auth-status-change", ojson{{"isAuthenticated", false}});
                break;
            }
            case 402:
                log::Warn("[api-event] API returned 402 Payment Required, membership expired");
                events("membership-status-change", ojson{{"isExpired", true}});
                break;
            case 406: {
                log::Warn("[api-event] API returned 406 Upgrade Required");
                ojson data = ojson::object();
                data["isRequired"] = true;
                data["message"] = answer->message;
                events("upgrade-required", std::move(data));
                break;
            }
            default:
                break;
        }
        // The answer goes back unchanged in each case, so the caller still sees the 401, 402 or
        // 406 besides the event.
        return answer;
    };
}

}  // namespace tavro::api
