// "set_kill_switch" and "get_kill_switch": the user's choice, kept in the store. The VPN start
// reads it when it engages the block.
#include "config/kill_switch_setting.hpp"
#include "control/action_params.hpp"
#include "control/handle.hpp"
#include "control/router.hpp"
#include "core/log.hpp"

namespace tavro::control {
namespace {

// Shared by both actions, so setting and getting answer with the same shape, such as {"enabled":
// true}.
ojson state(bool enabled) {
    return ojson{{"enabled", enabled}};
}

SResponse handleSetKillSwitch(const SRequestParams& params) {
    return Handle<KillSwitchParams>(
        params, {.logPrefix = "[HandleSetKillSwitch] 参数解析失败: "},
        [](const KillSwitchParams& p) {
            // Unlike "set_config", a failed save is reported: the client gets a 500 with the
            // store's error text. The success answer can therefore echo p.enabled as the saved
            // value.
            if (auto r = config::SetKillSwitchEnabled(p.enabled); !r) {
                log::Error("[HandleSetKillSwitch] 保存失败: {}", r.error());
                return errorResponse(500,
                                     fmt::format("保存断网保护设置失败: {}", r.error().message));
            }
            log::Info("[HandleSetKillSwitch] 断网保护: {}", p.enabled ? "开启" : "关闭");
            return SuccessResponse("设置成功", state(p.enabled));
        });
}

SResponse handleGetKillSwitch(const SRequestParams&) {
    // Asked from the config layer on every call; no copy is kept here that could drift from what
    // was set.
    return SuccessResponse("获取成功", state(config::KillSwitchEnabled()));
}

}  // namespace

void RegisterKillSwitchHandlers(ActionTable& table) {
    table.Register("set_kill_switch", handleSetKillSwitch);
    table.Register("get_kill_switch", handleGetKillSwitch);
}

}  // namespace tavro::control
