// Tunnel actions: the backend list, the local list and the active tunnel.
#include "api/tunnel_list.hpp"
#include "config/config.hpp"
#include "config/local_tunnels.hpp"
#include "config/tunnel.hpp"
#include "control/action_params.hpp"
#include "control/handle.hpp"
#include "control/handlers_config.hpp"
#include "control/router.hpp"
#include "core/log.hpp"

namespace tavro::control {
namespace {

// An absent tunnel becomes an explicit JSON null, so "no active tunnel" is a successful answer
// with null data and not an error.
ojson tunnelOrNull(const std::optional<config::SimpleTunnel>& t) {
    return t ? t->ToJson() : ojson(nullptr);
}

SResponse handleGetApiTunnels(const SRequestParams&) {
    log::Debug("[HandleGetApiTunnels] 开始处理 get_api_tunnels 请求");
    // The list call receives broadcast as an argument and can publish events of its own while it
    // works; this handler sends none itself.
    auto list = api::GetApiTunnelList(broadcast);
    if (!list) {
        log::Error("[HandleGetApiTunnels] 获取隧道列表失败: {}", list.error());
        // The detailed error stays in the log and the client gets a fixed text with code 500. The
        // handlers that edit local tunnels differ: they return the error's own message with code
        // 400.
        return errorResponse(500, "获取隧道列表失败");
    }
    log::Debug("[HandleGetApiTunnels] 获取成功，共 {} 个隧道", list->size());
    // Starting from an array makes an empty list encode as [] and not as null.
    ojson data = ojson::array();
    for (const auto& t : *list) data.push_back(t.ToJson());
    return SuccessResponse("获取隧道列表成功", std::move(data));
}

SResponse handleGetLocalTunnels(const SRequestParams&) {
    log::Debug("[HandleGetLocalTunnels] 开始处理 get_local_tunnels 请求");
    // This call returns a plain list, not a result that can carry an error, so the handler has no
    // failure branch.
    auto list = config::GetLocalTunnels();
    log::Debug("[HandleGetLocalTunnels] 获取成功，共 {} 个隧道", list.size());
    ojson data = ojson::array();
    for (const auto& t : list) data.push_back(t.ToJson());
    return SuccessResponse("获取本地隧道列表成功", std::move(data));
}

SResponse handleAddLocalTunnel(const SRequestParams& params) {
    log::Debug("[HandleAddLocalTunnel] 开始处理 add_local_tunnel 请求");
    return Handle<AddLocalTunnelParams>(
        params, {.logPrefix = "[HandleAddLocalTunnel] 参数解析失败: "},
        [](const AddLocalTunnelParams& p) {
            auto t = config::AddLocalTunnel(p.name, p.url);
            if (!t) {
                log::Error("[HandleAddLocalTunnel] 添加隧道失败: {}", t.error());
                return errorResponse(400, t.error().message);
            }
            // The reply is built from the tunnel that AddLocalTunnel returned, not from the
            // request's fields, so the client sees the entry as the config layer settled it.
            return SuccessResponse("添加本地隧道成功", t->ToJson());
        });
}

SResponse handleUpdateLocalTunnel(const SRequestParams& params) {
    log::Debug("[HandleUpdateLocalTunnel] 开始处理 update_local_tunnel 请求");
    return Handle<UpdateLocalTunnelParams>(
        params, {.logPrefix = "[HandleUpdateLocalTunnel] 参数解析失败: "},
        [](const UpdateLocalTunnelParams& p) {
            // The id, name and url are passed on together, and the checks are left to the config
            // layer. A refusal comes back as an error, and the reply then carries no tunnel.
            auto t = config::UpdateLocalTunnel(p.id, p.name, p.url);
            if (!t) {
                log::Error("[HandleUpdateLocalTunnel] 更新隧道失败: {}", t.error());
                return errorResponse(400, t.error().message);
            }
            return SuccessResponse("更新本地隧道成功", t->ToJson());
        });
}

SResponse handleRemoveLocalTunnel(const SRequestParams& params) {
    log::Debug("[HandleRemoveLocalTunnel] 开始处理 remove_local_tunnel 请求");
    return Handle<RemoveLocalTunnelParams>(
        params, {.logPrefix = "[HandleRemoveLocalTunnel] 参数解析失败: "},
        [](const RemoveLocalTunnelParams& p) {
            // The result lives only inside the if, since a removal has nothing to hand back. The
            // success reply leaves out the data argument, so its "data" is null.
            if (auto r = config::RemoveLocalTunnel(p.id); !r) {
                log::Error("[HandleRemoveLocalTunnel] 删除隧道失败: {}", r.error());
                return errorResponse(400, r.error().message);
            }
            return SuccessResponse("删除本地隧道成功");
        });
}

SResponse handleSetActiveTunnel(const SRequestParams& params) {
    log::Debug("[HandleSetActiveTunnel] 开始处理 set_active_tunnel 请求");
    return Handle<SetActiveTunnelParams>(
        params, {.logPrefix = "[HandleSetActiveTunnel] 参数解析失败: "},
        [](const SetActiveTunnelParams& p) {
            // The result has two layers: the outer one tells whether the call failed, the inner
            // optional whether a tunnel is active now. The dereference below removes only the
            // outer one, so a call that succeeds with an empty optional is answered with code 0
            // and null data.
            auto t = config::SetActiveTunnel(p.tunnel);
            if (!t) {
                log::Error("[HandleSetActiveTunnel] 设置激活隧道失败: {}", t.error());
                return errorResponse(400, t.error().message);
            }
            return SuccessResponse("设置激活隧道成功", tunnelOrNull(*t));
        });
}

SResponse handleGetActiveTunnel(const SRequestParams&) {
    log::Debug("[HandleGetActiveTunnel] 开始处理 get_active_tunnel 请求");
    // Takes a copy, so the log line and the reply describe the same tunnel even if the
    // configuration changes in between.
    auto active = config::GetConfig().Q9.ActiveTunnel;
    if (active) {
        log::Debug("[HandleGetActiveTunnel] 获取成功: {} ({})", active->Name, active->ID);
    } else {
        log::Debug("[HandleGetActiveTunnel] 当前没有激活的隧道");
    }
    return SuccessResponse("获取激活隧道成功", tunnelOrNull(active));
}

}  // namespace

// These handlers are plain functions without captured state or interest in the client, so they go
// through the Register overload that takes only the parameters.
void RegisterTunnelHandlers(ActionTable& table) {
    table.Register("get_api_tunnels", handleGetApiTunnels);
    // A second name for the backend list, not for the local one. Both names lead to the same
    // function, so a change to it affects callers of either.
    table.Register("get_tunnels", handleGetApiTunnels);
    table.Register("get_local_tunnels", handleGetLocalTunnels);
    table.Register("add_local_tunnel", handleAddLocalTunnel);
    table.Register("update_local_tunnel", handleUpdateLocalTunnel);
    table.Register("remove_local_tunnel", handleRemoveLocalTunnel);
    table.Register("set_active_tunnel", handleSetActiveTunnel);
    table.Register("get_active_tunnel", handleGetActiveTunnel);
}

}  // namespace tavro::control
