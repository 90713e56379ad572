/*
 * Requests and events pass through here in opposite directions. A request is looked up by action
 * name in a table, run, and logged in masked form together with its response. An event is encoded
 * and posted to the I/O runtime, where the installed pusher delivers it, so the sender does not
 * wait for delivery. Callers may use the process-wide table or pass one of their own.
 */
#include "control/router.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/post.hpp>

#include "core/mask.hpp"
#include "core/runtime.hpp"

namespace tavro::control {
namespace {

std::shared_mutex g_pusherMu;
MessagePusher g_pusher;

// Takes only registrations that need nothing but the table. Handlers bound to an object, such as
// the VPN manager or the speed test runner, belong in a table whose owner can supply it.
ActionTable buildTable() {
    ActionTable t;
    RegisterLocalHandlers(t);
    RegisterConfigHandlers(t);
    RegisterApiHandlers(t);
    RegisterRuleHandlers(t);
    RegisterKillSwitchHandlers(t);
    return t;
}

}  // namespace

void ActionTable::Register(std::string action, HandlerFunc handler) {
    // The wrapper drops the client argument, so the table stores a single handler type and
    // execAction calls every entry in the same way.
    Register(std::move(action),
             [handler = std::move(handler)](const SRequestParams& params,
                                            const std::shared_ptr<ClientSession>&) {
                 return handler(params);
             });
}

void ActionTable::Register(std::string action, ClientHandlerFunc handler) {
    // Registering a name again replaces the earlier handler without notice. No lock guards the
    // table, so registration must be finished before other threads look names up.
    handlers_[std::move(action)] = std::move(handler);
}

const ClientHandlerFunc* ActionTable::Find(std::string_view action) const {
    auto it = handlers_.find(std::string(action));
    // The pointer leads into the table itself, so it is valid only while the table lives and the
    // entry stays in place.
    return it == handlers_.end() ? nullptr : &it->second;
}

const ActionTable& Actions() {
    // Built on the first call; C++ makes that initialization thread-safe, and the table is const
    // afterwards.
    static const ActionTable table = buildTable();
    return table;
}

SResponse execAction(const std::string& action, const SRequestParams& params) {
    return execAction(Actions(), action, params);
}

SResponse execAction(const ActionTable& table, const std::string& action,
                     const SRequestParams& params, const std::shared_ptr<ClientSession>& client) {
    SResponse resp;
    if (const ClientHandlerFunc* h = table.Find(action)) {
        // Handlers can count on an object even when the request had no params. Being static, it
        // can be passed by reference without a copy per call.
        static const json kEmpty = json::object();
        resp = (*h)(params.is_null() ? kEmpty : params, client);
    } else {
        log::Info("[router] 未知请求: {}", action);
        resp = errorResponse(400, "不支持的操作");
    }
    // Masking and encoding both sides costs time, so the level is checked first.
    if (log::Enabled(log::Level::Info)) {
        // Key-based masking covers tokens and codes; the text pass also hides passwords inside
        // tunnel URLs and bearer values that travel in free-form fields.
        log::Info("[control][action] {}({}) -> ({})", action, MaskText(Dump(MaskJson(params))),
                  MaskText(Dump(MaskJson(resp.ToJson()))));
    }
    return resp;
}

void SetMessagePusher(MessagePusher pusher) {
    std::unique_lock lk(g_pusherMu);
    g_pusher = std::move(pusher);
}

void pushMessage(const SMessage& message) {
    // The copy lets the lock go before any delivery. A message already posted keeps the pusher it
    // was given, even if another is installed meanwhile.
    MessagePusher pusher;
    {
        std::shared_lock lk(g_pusherMu);
        pusher = g_pusher;
    }
    if (!pusher) {
        log::Warn("[control] No pusher set, message dropped: type={}", message.type);
        return;
    }
    std::string text = message.String();
    log::Debug("[control] Pushing message: type={}", message.type);
    boost::asio::post(runtime::Io(), [pusher = std::move(pusher), text = std::move(text)] {
        // An exception that leaves a posted handler would propagate into the thread running the
        // I/O context, so one failed delivery must end here.
        try {
            pusher(text);
        } catch (const std::exception& e) {
            log::Error("[control] Pusher panicked: {}", e.what());
        } catch (...) {
            log::Error("[control] Pusher panicked: {}", "unknown fault");
        }
    });
}

void broadcast(std::string_view name, ojson data) {
    log::Debug("[control] Broadcasting event: {}", name);
    pushMessage(NewSEvent(std::string(name), std::move(data)));
}

}  // namespace tavro::control
