// Actions relayed to the backend API, and the session actions.
#include "api/api.hpp"
#include "api/auth.hpp"
#include "control/handle.hpp"
#include "control/router.hpp"
#include "core/log.hpp"

namespace tavro::control {
namespace {

// Params records: decoded only to check the JSON types the desktop application sends; the
// request body is always the params object as received.
struct GetUserInfoParams {
    static Result<GetUserInfoParams> FromJson(const json& j) {
        bool force = false;
        FieldReader r(j, "GetUserInfoParams");
        r.Bool("force", force);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return GetUserInfoParams{};
    }
};

struct GetMyInviteCodesParams {
    static Result<GetMyInviteCodesParams> FromJson(const json& j) {
        std::int64_t page = 0, pageSize = 0;
        FieldReader r(j, "GetMyInviteCodesParams");
        r.Int("page", page).Int("pageSize", pageSize);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return GetMyInviteCodesParams{};
    }
};

struct RegisterDeviceParams {
    static Result<RegisterDeviceParams> FromJson(const json& j) {
        std::string remark, inviteCode;
        FieldReader r(j, "RegisterDeviceParams");
        r.Text("remark", remark).Text("inviteCode", inviteCode);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return RegisterDeviceParams{};
    }
};

struct LoginParams {
    static Result<LoginParams> FromJson(const json& j) {
        std::string email, code, remark, inviteCode, language;
        FieldReader r(j, "LoginParams");
        r.Text("email", email)
            .Text("verificationCode", code)
            .Text("remark", remark)
            .Text("inviteCode", inviteCode)
            .Text("language", language);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return LoginParams{};
    }
};

struct GetAuthCodeParams {
    static Result<GetAuthCodeParams> FromJson(const json& j) {
        std::string email, language;
        FieldReader r(j, "GetAuthCodeParams");
        r.Text("email", email).Text("language", language);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return GetAuthCodeParams{};
    }
};

// No keys: any object decodes.
struct AnyObjectParams {
    static Result<AnyObjectParams> FromJson(const json& j) {
        if (!j.is_null() && !j.is_object()) return fail("params is not an object");
        return AnyObjectParams{};
    }
};

struct ApiRequestParams {
    static Result<ApiRequestParams> FromJson(const json& j) {
        std::string url, method;
        std::map<std::string, std::string> headers;
        FieldReader r(j, "ApiRequestParams");
        r.Text("url", url).Text("method", method).TextMap("headers", headers);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return ApiRequestParams{};
    }
};

// The backend's answer goes to the desktop application as it came.
SResponse toResponse(const api::Answer& a) {
    return SResponse{a.code, a.message, a.data};
}

BadParams badParams(std::string_view action) {
    return {.logPrefix = fmt::format("[control] {}参数解析失败: ", action)};
}

using api::Chain;

// One relayed action: optional params check, then the fixed method, path and chain.
template <class P>
HandlerFunc relay(std::string action, std::string method, std::string path,
                  std::function<Chain()> chain) {
    return [bad = badParams(action), method = std::move(method), path = std::move(path),
            chain = std::move(chain)](const SRequestParams& params) {
        auto call = [&](auto&&...) {
            return toResponse(api::handleActionApiRequest(method, path, params, chain()));
        };
        if constexpr (std::is_void_v<P>) {
            return call();
        } else {
            return Handle<P>(params, bad, call);
        }
    };
}

}  // namespace

void RegisterApiHandlers(ActionTable& t) {
    using namespace api;
    t.Register("api_request", [bad = badParams("api_request")](const SRequestParams& params) {
        return Handle<ApiRequestParams>(params, bad, [&](const ApiRequestParams&) {
            return toResponse(
                handleApiRequest(params, {addAuthHeaderMiddleware(), eventHookMiddleware(broadcast)}));
        });
    });
    t.Register("get_user_info",
               relay<GetUserInfoParams>("get_user_info", "GET", "/api/user/info", [] {
                   return Chain{addAuthHeaderMiddleware(), eventHookMiddleware(broadcast)};
               }));
    t.Register(
        "get_latest_invite_code",
        relay<void>("get_latest_invite_code", "GET", "/api/invite/my-codes/latest", [] {
            return Chain{addAuthHeaderMiddleware(), cacheMiddleware(1), eventHookMiddleware(broadcast)};
        }));
    t.Register(
        "get_my_invite_codes",
        relay<GetMyInviteCodesParams>("get_my_invite_codes", "GET", "/api/invite/my-codes", [] {
            return Chain{addAuthHeaderMiddleware(), cacheMiddleware(10), eventHookMiddleware(broadcast)};
        }));
    t.Register("get_app_config", relay<void>("get_app_config", "GET", "/api/app/config", [] {
                   return Chain{cacheMiddleware(30), eventHookMiddleware(broadcast)};
               }));
    t.Register(
        "get_retailer_cashback_summary",
        relay<void>("get_retailer_cashback_summary", "GET", "/api/retail/cashbacks/summary", [] {
            return Chain{addAuthHeaderMiddleware(), cacheMiddleware(5), eventHookMiddleware(broadcast)};
        }));
    t.Register("register_device",
               relay<RegisterDeviceParams>(
                   "register_device", "POST", "/api/auth/register-with-device", [] {
                       return Chain{addUdidMiddleware(), addRemarkMiddleware(),
                                    saveAuthResultMiddleware(broadcast), eventHookMiddleware(broadcast)};
                   }));
    t.Register(
        "login", relay<LoginParams>("login", "POST", "/api/auth/login", [] {
            return Chain{addUdidMiddleware(), saveAuthResultMiddleware(broadcast), eventHookMiddleware(broadcast)};
        }));
    t.Register("get_auth_code",
               relay<GetAuthCodeParams>("get_auth_code", "POST", "/api/auth/code",
                                        [] { return Chain{eventHookMiddleware(broadcast)}; }));
    t.Register(
        "auth_with_device",
        relay<AnyObjectParams>("auth_with_device", "POST", "/api/auth/auth-with-device", [] {
            return Chain{addUdidMiddleware(), saveAuthResultMiddleware(broadcast), eventHookMiddleware(broadcast)};
        }));
    t.Register("check_auth_with_device",
               relay<AnyObjectParams>("check_auth_with_device", "POST",
                                      "/api/auth/auth-with-device?dryrun=1", [] {
                                          return Chain{addUdidMiddleware(), eventHookMiddleware(broadcast)};
                                      }));
    t.Register("get_auth_status", [](const SRequestParams&) {
        ojson data = ojson::object();
        data["isAuthenticated"] = GetAuthStatus();
        return SuccessResponse("认证状态获取成功", std::move(data));
    });
    t.Register("logout", [](const SRequestParams&) {
        if (auto r = Logout(broadcast); !r) {
            log::Error("[control] 登出失败: {}", r.error());
            return errorResponse(500, "退出失败");
        }
        return SuccessResponse("登出成功");
    });
}

}  // namespace tavro::control
