// The backend call pipeline: one HTTP exchange (apiCall) wrapped in a chain of middleware steps
// that add the bearer token or the device identity, cache answers, store login tokens and turn
// answer codes into events. Every log line masks credentials.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/answer.hpp"
#include "api/events.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::api {

struct ApiRequest {
    std::string URL;                             // "url": API path, or a full http(s) URL
    std::string Method;                          // "method"
    std::map<std::string, std::string> Headers;  // "headers", left out when empty
    std::optional<json> Body;                    // "body" (an object), left out when empty

    ojson ToJson() const;
    // JSON types are checked: "body" must be an object, "headers" a map of texts.
    static Result<ApiRequest> FromJson(const json& j);
};

// Transport failures classified for the desktop application: the error's code is in this
// category with the classified code as its value; the message is the user-facing text.
const std::error_category& NetworkErrorCategory();
Error NewNetworkError(int code);
bool IsNetworkError(const Error& e);

struct Classification {
    int code = 0;
    std::string message;
};
// Maps a failed transfer (curl result code, or any error's text) onto the user-facing codes
// 100-105 and 500. Null classifies as (0, "").
Classification classifyNetworkError(const Error* err);

using Next = std::function<Result<Answer>()>;
using ApiCallMiddleware = std::function<Result<Answer>(ApiRequest&, const Next&)>;
using FinalStep = std::function<Result<Answer>(ApiRequest&)>;
using Chain = std::vector<ApiCallMiddleware>;

Result<Answer> apiCall(ApiRequest& request);
// The first step of the chain is the outermost.
Result<Answer> executeMiddlewares(ApiRequest& request, std::span<const ApiCallMiddleware> chain,
                                     const FinalStep& final);
Result<Answer> api(ApiRequest& request, const Chain& chain);

ApiCallMiddleware addAuthHeaderMiddleware();
ApiCallMiddleware addUdidMiddleware();
ApiCallMiddleware addRemarkMiddleware();
ApiCallMiddleware cacheMiddleware(long long ttlSeconds);
// The two steps that report the account's state push their events into `events`.
ApiCallMiddleware saveAuthResultMiddleware(EventSink events);
ApiCallMiddleware eventHookMiddleware(EventSink events);

// "api:cache:<method>:<url>" with the URL as the action set it.
std::string generateCacheKey(const ApiRequest& request);

Answer handleActionApiRequest(std::string_view method, std::string_view path, const json& params,
                                 const Chain& chain);
Answer handleApiRequest(const json& params, const Chain& chain);

// "tavro-service/<version> (<os>; <arch>)".
std::string UserAgent();

}  // namespace tavro::api
