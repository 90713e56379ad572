/*
 * Each handler holds a shared pointer to the manager, which keeps it alive as long as the table or
 * a running task needs it. Starting and stopping share one helper that posts the work to the
 * blocking runtime and confirms only acceptance. The status query and the network repair finish
 * their work before they answer, so their replies carry the real outcome.
 */
#include "control/handlers_vpn.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "control/router.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavro::control {

namespace {

// "start" and "stop" answer at once and run the session change on a task of their own; its
// progress reaches the application as "control-status-change" events.
struct SessionAction {
    // The struct is copied into the handler and again into the posted task, but the texts are not,
    // so these pointers must refer to string literals or other storage that lasts as long.
    const char* action;  // "start"
    const char* title;   // "Start"
    const char* gerund;  // "starting"
    const char* past;    // "started"
    // A pointer to member lets one registration function serve both Start and Stop.
    Result<> (vpn::VPNManager::*run)();
};

void registerSessionAction(ActionTable& table, std::shared_ptr<vpn::VPNManager> manager,
                           SessionAction a) {
    table.Register(a.action, [manager, a](const SRequestParams&) {
        log::Info("[handler] Processing {} action", a.action);
        // Everything is captured by value because the task can outlive this call. The reply below
        // does not wait for it, so the log lines of the two may appear in either order.
        boost::asio::post(runtime::Blocking(), [manager, a] {
            if (auto r = ((*manager).*a.run)(); !r) {
                log::Error("[handler] Failed to {} VPN: {}", a.action, r.error());
            } else {
                log::Info("[handler] VPN {} successfully", a.past);
            }
        });
        log::Info("[handler] {} request accepted, actual status will be sent via events", a.title);
        ojson data = ojson::object();
        data["accepted"] = true;
        data["message"] = fmt::format(
            "VPN is {}, status updates will be sent via control-status-change events", a.gerund);
        return SuccessResponse(fmt::format("VPN {} request accepted", a.action), std::move(data));
    });
}

}  // namespace

void RegisterVpnHandlers(ActionTable& table, std::shared_ptr<vpn::VPNManager> manager,
                         NetworkRepair repair) {
    registerSessionAction(table, manager,
                          {"start", "Start", "starting", "started", &vpn::VPNManager::Start});
    registerSessionAction(table, manager,
                          {"stop", "Stop", "stopping", "stopped", &vpn::VPNManager::Stop});

    table.Register("status", [manager](const SRequestParams&) {
        log::Debug("[handler] Processing status action");
        auto s = manager->GetStatus();
        log::Debug("[handler] Current status: running={}, startAt={}", s.running, s.startAt);
        return SuccessResponse("Status retrieved successfully", s.ToJson());
    });

    table.Register("fix_network", [manager, repair](const SRequestParams&) {
        log::Info("[HandleFixNetwork] 开始执行网络修复");
        // Unlike the "stop" action, this stop runs inline: the repair must not begin while a
        // session is up. If stopping fails, the handler returns before the repair is tried.
        if (manager->Running()) {
            log::Info("[HandleFixNetwork] 检测到服务正在运行，先执行停止");
            if (auto r = manager->Stop(); !r) {
                log::Error("[HandleFixNetwork] 停止服务失败: {}", r.error());
                return errorResponse(500, "停止服务失败，无法执行网络修复");
            }
            log::Info("[HandleFixNetwork] 服务已停止，继续执行网络修复");
        }
        // Calling an empty std::function would throw, so a missing repair counts as a success with
        // nothing to do.
        if (auto r = repair ? repair() : Result<>{}; !r) {
            log::Error("[HandleFixNetwork] 网络修复失败: {}", r.error());
            return errorResponse(500, "网络修复失败");
        }
        log::Info("[HandleFixNetwork] 网络修复完成");
        return SuccessResponse("网络修复成功");
    });
}

}  // namespace tavro::control
