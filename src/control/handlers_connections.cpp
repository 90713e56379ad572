/*
 * Registers the actions that list, close and follow live connections. Listing and closing go
 * straight to the registry, while following ties a feed subscription to the calling client's
 * session. The handlers capture shared pointers, so the registry and the feed live at least as
 * long as the handlers do.
 */
#include "control/handlers_connections.hpp"

#include "control/action_params.hpp"
#include "control/client_session.hpp"
#include "control/connection_list.hpp"
#include "control/handle.hpp"
#include "control/router.hpp"
#include "core/log.hpp"

namespace tavro::control {

void RegisterConnectionHandlers(ActionTable& table,
                                std::shared_ptr<tun::ConnectionRegistry> registry,
                                std::shared_ptr<ConnectionFeed> feed) {
    table.Register("get_connections", [registry](const SRequestParams&) {
        auto list = registry->Snapshot();
        log::Debug("[HandleGetConnections] 获取成功，共 {} 个连接", list.size());
        return SuccessResponse("获取连接列表成功", ConnectionListJson(list));
    });

    table.Register("close_connection", [registry](const SRequestParams& params) {
        return Handle<CloseConnectionParams>(
            params, {.logPrefix = "[HandleCloseConnection] 参数解析失败: "},
            [&](const CloseConnectionParams& p) {
                // Ids start at 1, so a missing id (read as 0) is caught here too.
                if (p.id <= 0) return errorResponse(400, "无效的连接ID");
                // The check above must come first: cast to unsigned, -1 would become
                // 18446744073709551615.
                auto id = static_cast<std::uint64_t>(p.id);
                // A connection can end between the client's listing and this call, so an unknown
                // id is an ordinary 404, logged at debug level.
                if (!registry->Close(id)) {
                    log::Debug("[HandleCloseConnection] 连接不存在: {}", id);
                    return errorResponse(404, "连接不存在");
                }
                log::Info("[HandleCloseConnection] 已关闭连接: {}", id);
                return SuccessResponse("关闭连接成功");
            });
    });

    table.Register("watch_connections", [feed](const SRequestParams& params,
                                               const std::shared_ptr<ClientSession>& client) {
        return Handle<WatchConnectionsParams>(
            params, {.logPrefix = "[HandleWatchConnections] 参数解析失败: "},
            [&](const WatchConnectionsParams& p) {
                // Without a session there is nothing to hold the subscription or receive the
                // pushes.
                if (!client) return errorResponse(400, "仅WebSocket客户端可以订阅连接列表");
                std::string key(kConnectionsUpdateEvent);
                if (p.enabled) {
                    // On a repeated request the new watch is added before Hold releases the old
                    // one, so the timer keeps running and the client gets the full list again at
                    // the next tick.
                    client->Hold(key, feed->Watch(client));
                    return SuccessResponse("已开始推送连接列表");
                }
                // Releasing the handle ends the watch; if none is held, nothing changes.
                client->Hold(key, nullptr);
                return SuccessResponse("已停止推送连接列表");
            });
    });
}

}  // namespace tavro::control
