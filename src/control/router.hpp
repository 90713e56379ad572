// The action table, the dispatcher and the event push path of the control protocol.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "control/message.hpp"
#include "core/log.hpp"

namespace tavro::control {

using HandlerFunc = std::function<SResponse(const SRequestParams&)>;
using MessagePusher = std::function<void(std::string)>;

class ActionTable {
public:
    void Register(std::string action, HandlerFunc handler);
    const HandlerFunc* Find(std::string_view action) const;
    size_t Size() const { return handlers_.size(); }

private:
    std::unordered_map<std::string, HandlerFunc> handlers_;
};

// Built once on first use from every module's registration function; read-only afterwards.
const ActionTable& Actions();

// Looks the action up and runs its handler; unknown actions answer 400 "不支持的操作". Logs the
// exchange with credentials masked.
SResponse execAction(const std::string& action, const SRequestParams& params);
// The same against a given table (tests, tools).
SResponse execAction(const ActionTable& table, const std::string& action,
                     const SRequestParams& params);

// Typed decoding of a params map into a record with `static Result<T> FromJson(const json&)`.
template <class T>
Result<T> ParseParams(const SRequestParams& params) {
    auto r = T::FromJson(params);
    if (!r) return failWrap("解析参数失败", r.error());
    return r;
}

void SetMessagePusher(MessagePusher pusher);
// Encodes the envelope and hands it to the pusher on a task of its own; never waits.
void pushMessage(const SMessage& message);
// Pushes one event to every connected client.
void broadcast(std::string_view name, ojson data = nullptr);

// ---- registration functions of the handler modules ----
void RegisterLocalHandlers(ActionTable& table);
void RegisterConfigHandlers(ActionTable& table);
void RegisterRuleHandlers(ActionTable& table);

}  // namespace tavro::control
