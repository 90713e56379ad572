#include "api/api.hpp"

#include <cctype>

#include "core/build_info.hpp"
#include "core/build_target.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "entry/zarudader.hpp"

namespace tavro::api {
namespace {

// Header names as HTTP libraries conventionally canonicalise them ("content-type" ->
// "Content-Type"), so that replacing a header works whatever case a caller wrote.
std::string canonicalHeader(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (auto& c : out) {
        auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
        upper = c == '-';
    }
    return out;
}

void setHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
               std::string value) {
    std::string canon = canonicalHeader(name);
    for (auto& [n, v] : headers) {
        if (n == canon) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(canon), std::move(value));
}

std::string hexOf(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// A body or answer text with credentials masked, for log lines.
std::string maskedText(std::string_view text) {
    return MaskText(text);
}

Result<Answer> decodeAnswer(std::string_view body) {
    auto j = ParseOrderedJson(body);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) {
        return failf("json: cannot decode {} as an answer object", j->type_name());
    }
    Answer r;
    if (auto it = j->find("code"); it != j->end() && !it->is_null()) {
        if (!it->is_number_integer()) {
            return failf("json: answer code is {}, not an integer", it->type_name());
        }
        // Narrowed, a code of 2^32 + 200 would read as 200: a failure passed on as success.
        const auto code = IntegerAs<int>(*it);
        if (!code) return failf("json: answer code {} is out of range", it->dump());
        r.code = *code;
    }
    if (auto it = j->find("message"); it != j->end() && !it->is_null()) {
        if (!it->is_string()) {
            return failf("json: answer message is {}, not a string", it->type_name());
        }
        r.message = it->get<std::string>();
    }
    if (auto it = j->find("data"); it != j->end()) r.data = *it;
    return r;
}

}  // namespace

std::string UserAgent() {
    return fmt::format("tavro-service/{} ({}; {})", build::kVersion, build::OsName(),
                       build::ArchName());
}

ojson ApiRequest::ToJson() const {
    ojson j = ojson::object();
    j["url"] = URL;
    j["method"] = Method;
    if (!Headers.empty()) j["headers"] = Headers;
    if (Body && Body->is_object() && !Body->empty()) j["body"] = ojson::parse(Body->dump());
    return j;
}

Result<ApiRequest> ApiRequest::FromJson(const json& j) {
    ApiRequest r;
    if (j.is_null()) return r;
    if (!j.is_object()) return failf("json: cannot decode {} as ApiRequest", j.type_name());
    auto text = [&](const char* key, std::string& out) -> Result<> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string()) {
            return failf("json: ApiRequest.{} is {}, not a string", key, it->type_name());
        }
        out = it->get<std::string>();
        return {};
    };
    if (auto t = text("url", r.URL); !t) return std::unexpected(t.error());
    if (auto t = text("method", r.Method); !t) return std::unexpected(t.error());
    if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) {
            return failf("json: ApiRequest.headers is {}, not an object", it->type_name());
        }
        for (auto h = it->begin(); h != it->end(); ++h) {
            if (!h.value().is_string()) {
                return failf("json: header {} is {}, not a string", h.key(), h.value().type_name());
            }
            r.Headers[h.key()] = h.value().get<std::string>();
        }
    }
    if (auto it = j.find("body"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) {
            return failf("json: ApiRequest.body is {}, not an object", it->type_name());
        }
        if (!it->empty()) r.Body = *it;
    }
    return r;
}

Result<Answer> apiCall(ApiRequest& request) {
    const std::string originalUrl = request.URL;
    if (!request.URL.starts_with("https://") && !request.URL.starts_with("http://")) {
        request.URL = entry::GetUrl(request.URL);
    }
    auto client = entry::GetHTTPClient();
    if (!client) return std::unexpected(client.error());

    std::string body;
    if (request.Body) {
        try {
            body = request.Body->dump();
        } catch (const json::exception& e) {
            log::Error("[api-call] JSON序列化失败: {}", e.what());
            return failf("JSON序列化失败: {}", e.what());
        }
        if (auto check = ParseJson(body); !check) {
            log::Error("[api-call] JSON验证失败: {}, 原始数据: {}", check.error(),
                       hexOf(maskedText(body)));
            return failf("JSON验证失败: {}", check.error());
        }
    }

    if (log::Enabled(log::Level::Debug)) {
        log::Debug("[api-call] 开始API请求:");
        log::Debug("[api-call]   原始路径: {}", maskedText(originalUrl));
        log::Debug("[api-call]   完整URL: {}", maskedText(request.URL));
        log::Debug("[api-call]   方法: {}", request.Method);
        if (!body.empty()) {
            std::string shown = maskedText(body);
            log::Debug("[api-call]   请求体: {}", shown);
            log::Debug("[api-call]   请求体长度: {} 字节", body.size());
            log::Debug("[api-call]   请求体十六进制: {}", hexOf(shown));
        } else {
            log::Debug("[api-call]   请求体: 空");
        }
    }

    entry::HttpRequest http;
    http.method = request.Method;
    http.url = request.URL;
    http.body = body;
    setHeader(http.headers, "Content-Type", "application/json; charset=utf-8");
    setHeader(http.headers, "User-Agent", UserAgent());
    if (!body.empty()) setHeader(http.headers, "Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : request.Headers) setHeader(http.headers, name, value);
    for (const auto& [name, value] : http.headers) {
        // A line break in a header would split the request: refuse it rather than send it.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            log::Error("[api-call] 创建HTTP请求失败: {}", "invalid header field");
            return fail("invalid header field");
        }
    }
    if (http.method.empty() || http.method.find_first_of(" \t\r\n") != std::string::npos) {
        if (http.method.empty()) {
            http.method = "GET";
        } else {
            log::Error("[api-call] 创建HTTP请求失败: {}", "invalid method " + http.method);
            return failf("invalid method {}", http.method);
        }
    }

    auto resp = client->Do(http);
    if (!resp) {
        if (resp.error().message == "response body too large") {
            log::Error("[api-call] 读取响应体失败: {}", resp.error());
            return std::unexpected(resp.error());
        }
        log::Error("[api-call] HTTP请求执行失败: {}", maskedText(resp.error().message));
        Classification c = classifyNetworkError(&resp.error());
        return std::unexpected(NewNetworkError(c.code));
    }
    if (log::Enabled(log::Level::Debug)) {
        log::Debug("[api-call] 响应: {} {}, 体长度:{}, 内容:{}", resp->status, resp->statusText,
                   resp->body.size(), maskedText(resp->body));
    }
    auto answer = decodeAnswer(resp->body);
    if (!answer) {
        log::Error("[api-call] JSON解析失败:");
        log::Error("[api-call]   错误: {}", answer.error());
        std::string shown = maskedText(resp->body);
        log::Error("[api-call]   原始响应体: {}", Dump(json(shown)));
        log::Error("[api-call]   响应体十六进制: {}", hexOf(shown));
        return std::unexpected(answer.error());
    }
    return answer;
}

Result<Answer> executeMiddlewares(ApiRequest& request, std::span<const ApiCallMiddleware> chain,
                                  const FinalStep& final) {
    if (chain.empty()) return final(request);
    auto rest = chain.subspan(1);
    return chain.front()(
        request, [&request, rest, &final] { return executeMiddlewares(request, rest, final); });
}

Result<Answer> api(ApiRequest& request, const Chain& chain) {
    log::Trace("[api] Starting API request: {} {}", request.Method, maskedText(request.URL));
    FinalStep final = [](ApiRequest& r) -> Result<Answer> {
        auto answer = apiCall(r);
        if (!answer) {
            log::Error("[api] API调用失败: {}", answer.error());
            if (IsNetworkError(answer.error())) return answer;
            return failf("API请求失败: {}", answer.error());
        }
        return answer;
    };
    if (chain.empty()) return final(request);
    return executeMiddlewares(request, chain, final);
}

}  // namespace tavro::api
