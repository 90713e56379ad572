// Configuration, device identity, free-form storage and quit: actions answered from the store.
#include "control/handlers_config.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "config/config.hpp"
#include "config/store.hpp"
#include "config/udid.hpp"
#include "control/action_params.hpp"
#include "control/handle.hpp"
#include "control/router.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rules/rule_types.hpp"

namespace tavro::control {
namespace {

// Guards g_applied, which is set through SetConfigAppliedHook and read on request threads.
std::mutex g_appliedMu;
ConfigApplied g_applied;

void configApplied(const config::Config& c) {
    ConfigApplied hook;
    {
        // The hook is copied under the lock and called after it is released, so a slow hook does
        // not block others and one that calls SetConfigAppliedHook does not deadlock.
        std::lock_guard lk(g_appliedMu);
        hook = g_applied;
    }
    if (hook) hook(c);
}

SResponse handleGetConfig(const SRequestParams&) {
    return SuccessResponse("获取成功", config::GetConfig().ToJson());
}

SResponse handleGetConfigOptions(const SRequestParams&) {
    log::Debug("[HandleGetConfigOptions] 开始处理get_config_options请求");
    ojson types = ojson::array();
    for (const auto& t : rules::kRuleTypes) {
        ojson item = ojson::object();
        item["name"] = t.Name;
        item["display_name"] = t.DisplayName;
        types.push_back(std::move(item));
    }
    log::Debug("[HandleGetConfigOptions] 构建响应数据:");
    // Logged before the array is moved into the answer below; afterwards its size would no longer
    // be usable.
    log::Debug("[HandleGetConfigOptions]   rule_types: {} 个", types.size());
    SResponse resp = SuccessResponse("获取选项成功", ojson{{"rule_types", std::move(types)}});
    log::Debug("[HandleGetConfigOptions] 响应构建完成: Code={}, Message={}", resp.code,
               resp.message);
    return resp;
}

// Sends a small part of the record, not all of it: the rule, the active tunnel, the SOCKS5 address
// and the time in Unix seconds.
void notifyConfigChange(const config::Config& c) {
    log::Debug("[notifyConfigChange] 配置变更通知: ProxyRule={}", c.ProxyRule);
    // A map-built object: keys in alphabetical order.
    ojson data = ojson::object();
    data["proxy_rule"] = c.ProxyRule;
    // With no active tunnel the key is still present, with an explicit null.
    data["q9"] =
        ojson{{"active_tunnel", c.Q9.ActiveTunnel ? c.Q9.ActiveTunnel->ToJson() : ojson(nullptr)}};
    data["socks5"] = ojson{{"listen_at", c.Socks5.ListenAt}};
    data["timestamp"] = static_cast<long long>(std::time(nullptr));
    broadcast("config-change", std::move(data));
}

// Taken by value because the version is stamped into it. The order is validate, save, reload
// rules, run the applied hook, send the event, answer; a rejected rule type returns before
// anything is stored or announced. An empty ProxyRule skips the validation and the reload, but the
// record is still saved and announced.
SResponse setConfig(config::Config cfg) {
    if (!cfg.ProxyRule.empty()) {
        if (!rules::IsRuleType(cfg.ProxyRule)) {
            log::Error("[HandleSetConfig] 无效的规则类型: {}", cfg.ProxyRule);
            return errorResponse(422, fmt::format("无效的规则类型: {}", cfg.ProxyRule));
        }
        log::Info("[HandleSetConfig] 检测到代理规则变更: {}", cfg.ProxyRule);
    }
    // Replaces whatever version the client sent, in the stored record as well as in the event's
    // source and the answer.
    cfg.Version = config::kConfigVersion;
    if (auto r = config::SaveConfig(cfg); !r) {
        // The answer stays a success; the failure is at least visible in the log.
        log::Warn("[HandleSetConfig] 保存配置失败: {}", r.error());
    }
    if (!cfg.ProxyRule.empty()) {
        // A failed reload is only logged; the hook and the event still follow.
        if (auto r = rules::ReloadRuleSet(); !r) {
            log::Warn("[HandleSetConfig] 重新加载规则失败: {}", r.error());
        } else {
            log::Info("[HandleSetConfig] 规则重新加载成功: {}", cfg.ProxyRule);
        }
    }
    // Runs before the event, so by the time clients hear of the change the hook has returned.
    configApplied(cfg);
    notifyConfigChange(cfg);
    return SuccessResponse("设置成功", cfg.ToJson());
}

SResponse handleSetConfig(const SRequestParams& params) {
    return Handle<config::Config>(params, {.logPrefix = "[control] SetConfig参数解析失败: "},
                                  setConfig);
}

SResponse handleGetUDID(const SRequestParams&) {
    return SuccessResponse("获取udid成功", config::GetUDID());
}

SResponse handleStorageSet(const SRequestParams& params) {
    return Handle<StorageSetParams>(
        params, {.logPrefix = "[control] StorageSet参数解析失败: "}, [](const StorageSetParams& p) {
            // As in setConfig, a failed write shows in the log and not in the answer.
            if (auto r = config::DataSet(p.key, p.value); !r) {
                log::Warn("[control] StorageSet写入失败: {}", r.error());
            }
            return SuccessResponse("存储设置成功");
        });
}

SResponse handleStorageGet(const SRequestParams& params) {
    using P = StorageKeyParams<kStorageGet>;
    return Handle<P>(params, {.logPrefix = "[control] StorageGet参数解析失败: "}, [](const P& p) {
        auto v = config::DataGet<std::string>(p.key);
        // A key without a readable value answers with an empty string, so the client cannot tell
        // it from a stored empty string.
        return SuccessResponse("获取存储成功", v ? *v : std::string());
    });
}

SResponse handleStorageDelete(const SRequestParams& params) {
    using P = StorageKeyParams<kStorageDelete>;
    return Handle<P>(params, {.logPrefix = "[control] StorageDelete参数解析失败: "},
                     [](const P& p) {
                         if (auto r = config::DataDelete(p.key); !r) {
                             log::Warn("[control] StorageDelete删除失败: {}", r.error());
                         }
                         return SuccessResponse("存储删除成功");
                     });
}

SResponse handleQuitService(const SRequestParams&) {
    log::Info("[HandleQuitService] 收到退出服务请求");
    // The exit is posted to the blocking executor so that this handler can return its answer
    // first; the 100 ms pause gives that answer time to leave. Sleeping here instead would delay
    // the answer itself.
    boost::asio::post(runtime::Blocking(), [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log::Info("[HandleQuitService] 开始退出服务");
        // The hook is looked up when the task runs, so a replacement installed before then is the
        // one called.
        QuitExitHook()(0);
    });
    return SuccessResponse("服务将在100毫秒后退出");
}

}  // namespace

// Returns a reference to a function-local static, so assigning to the result replaces the hook for
// the whole process.
std::function<void(int)>& QuitExitHook() {
    static std::function<void(int)> hook = [](int status) {
        // _Exit runs no atexit handlers or static destructors and need not flush stdio, so the
        // open C output streams are flushed first.
        std::fflush(nullptr);
        std::_Exit(status);
    };
    return hook;
}

// An empty function clears the hook; configApplied then does nothing.
void SetConfigAppliedHook(ConfigApplied hook) {
    std::lock_guard lk(g_appliedMu);
    g_applied = std::move(hook);
}

// Also registers the tunnel actions, so a caller should not add them separately.
void RegisterConfigHandlers(ActionTable& table) {
    table.Register("get_config", handleGetConfig);
    table.Register("get_config_options", handleGetConfigOptions);
    table.Register("set_config", handleSetConfig);
    table.Register("get_udid", handleGetUDID);
    table.Register("storage_set", handleStorageSet);
    table.Register("storage_get", handleStorageGet);
    table.Register("storage_delete", handleStorageDelete);
    table.Register("quit_service", handleQuitService);
    RegisterTunnelHandlers(table);
}

}  // namespace tavro::control
