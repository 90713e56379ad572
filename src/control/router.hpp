// The action table, the dispatcher and the event push path of the control protocol.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "control/message.hpp"
#include "core/log.hpp"

namespace tavro::control {

class ClientSession;

using HandlerFunc = std::function<SResponse(const SRequestParams&)>;
// A handler that acts on the client the request came from (what that client wants pushed).
// `client` is null when the request did not arrive over a connection.
using ClientHandlerFunc =
    std::function<SResponse(const SRequestParams&, const std::shared_ptr<ClientSession>& client)>;
using MessagePusher = std::function<void(std::string)>;

class ActionTable {
public:
    void Register(std::string action, HandlerFunc handler);
    void Register(std::string action, ClientHandlerFunc handler);
    const ClientHandlerFunc* Find(std::string_view action) const;
    bool Has(std::string_view action) const { return Find(action) != nullptr; }
    size_t Size() const { return handlers_.size(); }

private:
    std::unordered_map<std::string, ClientHandlerFunc> handlers_;
};

// Built once on first use from every module's registration function; read-only afterwards.
const ActionTable& Actions();

// Looks the action up and runs its handler; unknown actions answer 400 "不支持的操作". Logs the
// exchange with credentials masked.
SResponse execAction(const std::string& action, const SRequestParams& params);
// The same against a given table: the service's own actions, tests, tools. `client` is the
// connection the request came from, for the actions that act on it.
SResponse execAction(const ActionTable& table, const std::string& action,
                     const SRequestParams& params,
                     const std::shared_ptr<ClientSession>& client = nullptr);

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
// Backend relays and the session actions (login, tokens, logout).
void RegisterApiHandlers(ActionTable& table);
void RegisterRuleHandlers(ActionTable& table);
// "set_kill_switch" and "get_kill_switch".
void RegisterKillSwitchHandlers(ActionTable& table);

}  // namespace tavro::control
