// Actions relayed to the backend API, and the session actions.
#include "api/api.hpp"
#include "api/auth.hpp"
#include "control/action_params.hpp"
#include "control/handle.hpp"
#include "control/router.hpp"
#include "core/log.hpp"

namespace tavro::control {
namespace {

// The backend's answer goes to the desktop application as it came.
SResponse toResponse(const api::Answer& a) {
    return SResponse{a.code, a.message, a.data};
}

// Only the log prefix is set, so the 400 answer carries the default kBadParamsMessage and the
// decode error goes to the log alone.
BadParams badParams(std::string_view action) {
    return {.logPrefix = fmt::format("[control] {}参数解析失败: ", action)};
}

using api::Chain;

// One relayed action: optional params check, then the fixed method, path and chain.
template <class P>
HandlerFunc relay(std::string action, std::string method, std::string path,
                  std::function<Chain()> chain) {
    // Everything is captured by value because the handler outlives this call. `chain` is kept as a
    // function and called for each request, so every request gets a newly built Chain.
    return [bad = badParams(action), method = std::move(method), path = std::move(path),
            chain = std::move(chain)](const SRequestParams& params) {
        // Takes any arguments so that one lambda serves both branches below: none when there is no
        // check, the decoded record when Handle calls it. The record is ignored and the raw
        // `params` are relayed, so decoding P is purely a gate and does not change what is passed
        // on.
        auto call = [&](auto&&...) {
            return toResponse(api::handleActionApiRequest(method, path, params, chain()));
        };
        // Must be `if constexpr`: with P = void the Handle<P> branch must not be instantiated,
        // since there is no record to decode.
        if constexpr (std::is_void_v<P>) {
            return call();
        } else {
            return Handle<P>(params, bad, call);
        }
    };
}

}  // namespace

// Fills the table with one entry per action. Relayed entries differ only in params type, method,
// path and chain; "get_auth_status" and "logout" call the auth functions directly instead.
void RegisterApiHandlers(ActionTable& t) {
    using namespace api;
    // Not built with relay, because no method or path is fixed here: handleApiRequest gets the raw
    // params alone. The record is decoded only to reject bad params with a 400.
    t.Register("api_request", [bad = badParams("api_request")](const SRequestParams& params) {
        return Handle<ApiRequestParams>(params, bad, [&](const ApiRequestParams&) {
            return toResponse(handleApiRequest(
                params, {addAuthHeaderMiddleware(), eventHookMiddleware(broadcast)}));
        });
    });
    t.Register("get_user_info",
               relay<GetUserInfoParams>("get_user_info", "GET", "/api/user/info", [] {
                   return Chain{addAuthHeaderMiddleware(), eventHookMiddleware(broadcast)};
               }));
    t.Register("get_latest_invite_code",
               relay<void>("get_latest_invite_code", "GET", "/api/invite/my-codes/latest", [] {
                   return Chain{addAuthHeaderMiddleware(), cacheMiddleware(1),
                                eventHookMiddleware(broadcast)};
               }));
    t.Register(
        "get_my_invite_codes",
        relay<GetMyInviteCodesParams>("get_my_invite_codes", "GET", "/api/invite/my-codes", [] {
            return Chain{addAuthHeaderMiddleware(), cacheMiddleware(10),
                         eventHookMiddleware(broadcast)};
        }));
    // The chain has no auth header step, unlike the other GET actions here.
    t.Register("get_app_config", relay<void>("get_app_config", "GET", "/api/app/config", [] {
                   return Chain{cacheMiddleware(30), eventHookMiddleware(broadcast)};
               }));
    t.Register(
        "get_retailer_cashback_summary",
        relay<void>("get_retailer_cashback_summary", "GET", "/api/retail/cashbacks/summary", [] {
            return Chain{addAuthHeaderMiddleware(), cacheMiddleware(5),
                         eventHookMiddleware(broadcast)};
        }));
    // The only chain with the remark step. Like "login" and "auth_with_device", it also includes
    // the step that saves the auth result.
    t.Register("register_device",
               relay<RegisterDeviceParams>(
                   "register_device", "POST", "/api/auth/register-with-device", [] {
                       return Chain{addUdidMiddleware(), addRemarkMiddleware(),
                                    saveAuthResultMiddleware(broadcast),
                                    eventHookMiddleware(broadcast)};
                   }));
    t.Register("login", relay<LoginParams>("login", "POST", "/api/auth/login", [] {
                   return Chain{addUdidMiddleware(), saveAuthResultMiddleware(broadcast),
                                eventHookMiddleware(broadcast)};
               }));
    t.Register("get_auth_code",
               relay<GetAuthCodeParams>("get_auth_code", "POST", "/api/auth/code",
                                        [] { return Chain{eventHookMiddleware(broadcast)}; }));
    t.Register("auth_with_device",
               relay<AnyObjectParams>("auth_with_device", "POST", "/api/auth/auth-with-device", [] {
                   return Chain{addUdidMiddleware(), saveAuthResultMiddleware(broadcast),
                                eventHookMiddleware(broadcast)};
               }));
    // Same endpoint as "auth_with_device" but with dryrun=1 in the path, and the chain leaves out
    // saveAuthResultMiddleware, so a check does not go through the saving step. Keep that
    // difference when changing either one.
    t.Register("check_auth_with_device",
               relay<AnyObjectParams>(
                   "check_auth_with_device", "POST", "/api/auth/auth-with-device?dryrun=1", [] {
                       return Chain{addUdidMiddleware(), eventHookMiddleware(broadcast)};
                   }));
    // Takes no input and has no failure branch: the state is reported as a boolean in the data,
    // with a success answer for both values.
    t.Register("get_auth_status", [](const SRequestParams&) {
        ojson data = ojson::object();
        data["isAuthenticated"] = GetAuthStatus();
        return SuccessResponse("认证状态获取成功", std::move(data));
    });
    t.Register("logout", [](const SRequestParams&) {
        // The cause goes to the log; the client gets a fixed 500 text without it.
        if (auto r = Logout(broadcast); !r) {
            log::Error("[control] 登出失败: {}", r.error());
            return errorResponse(500, "退出失败");
        }
        return SuccessResponse("登出成功");
    });
}

}  // namespace tavro::control
