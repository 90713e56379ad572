/*
 * Turns a JSON parameter object into an API request, sends it through a middleware chain and hands
 * back an Answer in both the success and the failure case. handleActionApiRequest packs a method,
 * path and parameters into that same JSON form and passes it to handleApiRequest, so both entry
 * points share one parser and one pipeline. The chain ends in relayFinal, which makes the actual
 * call. Bad input becomes a 400 answer, a network error keeps its own code, and other pipeline
 * errors become a 500.
 */
#include "api/api.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"

namespace tavro::api {
namespace {

// Headers print in key order because std::map is sorted. A credential key has its whole value
// replaced by kMask, while other values go through MaskText; two plain headers a and b come out as
// "map[a:1 b:2]".
std::string headersText(const std::map<std::string, std::string>& headers) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : headers) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + (IsCredentialKey(k) ? std::string(kMask) : MaskText(v));
    }
    return out + "]";
}

std::string bodyText(const std::optional<json>& body) {
    return body ? Dump(MaskJson(*body)) : std::string("null");
}

std::string dataText(const ojson& data) {
    return Dump(MaskJson(data));
}

// A network error is returned unchanged because handleApiRequest tests for it with IsNetworkError
// to choose the answer code; other errors are wrapped in a readable message.
Result<Answer> relayFinal(ApiRequest& req) {
    const bool debug = log::Enabled(log::Level::Debug);
    if (debug) {
        log::Debug("[api-handler] 准备执行API调用:");
        log::Debug("[api-handler]   URL: {}", MaskText(req.URL));
        log::Debug("[api-handler]   Method: {}", req.Method);
        log::Debug("[api-handler]   Headers: {}", headersText(req.Headers));
        log::Debug("[api-handler]   Body: {}", bodyText(req.Body));
    }
    auto answer = apiCall(req);
    if (!answer) {
        log::Error("[api-handler] API调用失败:");
        log::Error("[api-handler]   URL: {}", MaskText(req.URL));
        log::Error("[api-handler]   Method: {}", req.Method);
        log::Error("[api-handler]   Headers: {}", headersText(req.Headers));
        log::Error("[api-handler]   错误: {}", answer.error());
        if (IsNetworkError(answer.error())) return answer;
        return failf("API请求失败: {}", answer.error());
    }
    if (debug) {
        log::Debug("[api-handler] API调用成功:");
        log::Debug("[api-handler]   URL: {}", MaskText(req.URL));
        log::Debug("[api-handler]   响应Code: {}", answer->code);
        log::Debug("[api-handler]   响应Message: {}", answer->message);
        if (answer->data.is_null()) {
            log::Debug("[api-handler]   响应Data: null");
        } else {
            log::Debug("[api-handler]   响应Data: {}", dataText(answer->data));
        }
    }
    return Answer{answer->code, answer->message, answer->data};
}

}  // namespace

Answer handleActionApiRequest(std::string_view method, std::string_view path, const json& params,
                                 const Chain& chain) {
    log::Debug("[action-request] 开始处理 action-api-request: {} {}", method, path);
    ApiRequest req;
    req.URL = std::string(path);
    req.Method = std::string(method);
    // An empty object, an array or null leaves Body unset, so the request is built without one.
    if (params.is_object() && !params.empty()) req.Body = params;
    std::string text;
    // dump throws on strings that are not valid UTF-8, which method, path or params could bring
    // in.
    try {
        text = req.ToJson().dump();
    } catch (const std::exception& e) {
        log::Error("[action-api-handler] 构建请求参数失败: {}", e.what());
        return ErrorAnswer(400, "请求参数构建失败");
    }
    auto map = ParseJson(text);
    if (!map) {
        log::Error("[action-api-handler] 转换请求参数失败: {}", map.error());
        return ErrorAnswer(400, "请求参数转换失败");
    }
    return handleApiRequest(*map, chain);
}

Answer handleApiRequest(const json& params, const Chain& chain) {
    log::Debug("[request] 开始处理 api-request");
    auto req = ApiRequest::FromJson(params);
    if (!req) {
        log::Error("[control] 参数解析失败: {}", req.error());
        return ErrorAnswer(400, "参数不正确");
    }
    if (log::Enabled(log::Level::Debug)) {
        log::Debug("[api-handler] apiRequest Body类型:{} 内容:{}", req->Body ? "object" : "null",
                   bodyText(req->Body));
    }
    auto answer = executeMiddlewares(*req, chain, relayFinal);
    if (answer) {
        if (log::Enabled(log::Level::Debug)) {
            log::Debug("[api-handler] 请求处理完成:");
            log::Debug("[api-handler]   URL: {}", MaskText(req->URL));
            log::Debug("[api-handler]   最终响应Code: {}", answer->code);
            log::Debug("[api-handler]   最终响应Message: {}", answer->message);
            if (answer->data.is_null()) {
                log::Debug("[api-handler]   最终响应Data: null");
            } else {
                log::Debug("[api-handler]   最终响应Data: {}", dataText(answer->data));
            }
        }
        return *answer;
    }
    log::Error("[api-handler] 中间件执行失败:");
    log::Error("[api-handler]   URL: {}", MaskText(req->URL));
    log::Error("[api-handler]   Method: {}", req->Method);
    log::Error("[api-handler]   错误: {}", answer.error());
    if (IsNetworkError(answer.error())) {
        // The error code's number and text become the answer, so a code with value 110 gives an
        // Answer with code 110 rather than 500.
        return Answer{answer.error().code.value(), answer.error().code.message(), nullptr};
    }
    return ErrorAnswer(500, "请求处理失败");
}

}  // namespace tavro::api
