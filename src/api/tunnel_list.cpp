/*
 * Fetches the tunnel list with a GET through the API middlewares and converts the answer's data
 * into ApiTunnel records. The answer code is judged first, then the shape of the data, then each
 * item. An expired membership and missing data both count as success with an empty list, whereas
 * other non-zero codes and malformed data are errors.
 */
#include "api/tunnel_list.hpp"

#include "api/api.hpp"
#include "core/log.hpp"

namespace tavro::api {

Result<std::vector<config::ApiTunnel>> GetApiTunnelList(const EventSink& events) {
    log::Debug("[GetApiTunnelList] 开始获取隧道列表 (protocol=q9wss)");
    ApiRequest req;
    req.URL = "/api/tunnels?protocol=q9wss";
    req.Method = "GET";
    auto answer = api(req, {addAuthHeaderMiddleware(), eventHookMiddleware(events), cacheMiddleware(2)});
    if (!answer) {
        log::Error("[GetApiTunnelList] API调用失败: {}", answer.error());
        return std::unexpected(answer.error());
    }
    log::Debug("[GetApiTunnelList] API调用成功，响应Code: {}, Message: {}", answer->code,
               answer->message);
    // This test has to precede the general non-zero test below, which would turn 402 into an
    // error.
    if (answer->code == 402) {
        log::Info("[GetApiTunnelList] 会员过期，返回空隧道列表");
        return std::vector<config::ApiTunnel>{};
    }
    if (answer->code != 0) {
        log::Warn("[GetApiTunnelList] API返回错误状态: Code={}, Message={}", answer->code,
                  answer->message);
        return failf("API返回错误: {} - {}", answer->code, answer->message);
    }
    if (answer->data.is_null()) {
        log::Warn("[GetApiTunnelList] API返回的Data为null");
        return std::vector<config::ApiTunnel>{};
    }
    log::Debug("[GetApiTunnelList] 原始响应Data: {}", Dump(answer->data));
    std::vector<config::ApiTunnel> items;
    // Logs the reason and builds the error in one step for the shape checks below.
    auto fail_ = [](const std::string& why) -> Result<std::vector<config::ApiTunnel>> {
        log::Error("[GetApiTunnelList] FlushData失败: {}", why);
        return fail(why);
    };
    // Goes through text to get a plain json value, the type the record parser is given.
    json data = json::parse(answer->data.dump());
    if (!data.is_object())
        return fail_("json: data is " + std::string(data.type_name()) + ", not an object");
    // Pagination is checked for its type and not read further; absent or null is accepted.
    if (auto it = data.find("pagination"); it != data.end() && !it->is_null() && !it->is_object()) {
        return fail_("json: pagination is " + std::string(it->type_name()) + ", not an object");
    }
    if (auto it = data.find("items"); it != data.end() && !it->is_null()) {
        if (!it->is_array()) {
            return fail_("json: items is " + std::string(it->type_name()) + ", not a list");
        }
        for (const auto& item : *it) {
            auto t = config::ApiTunnel::FromJson(item);
            // One bad item fails the whole call, and the records already collected are dropped.
            if (!t) return fail_(t.error().message);
            items.push_back(std::move(*t));
        }
    }
    return items;
}

}  // namespace tavro::api
