// The params records of the control actions: what each action accepts from the desktop
// application, decoded before the handler runs. Kept together and apart from the handlers so the
// whole decoding surface of this root service's busiest input can be exercised on its own.
// The configuration record keeps its own header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/tunnel_records.hpp"
#include "control/message.hpp"

namespace tavro::control {

// ---- Backend relays and the session actions ----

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

// ---- The kill switch ----

struct KillSwitchParams {
    bool enabled = false;
    static Result<KillSwitchParams> FromJson(const json& j) {
        KillSwitchParams p;
        FieldReader r(j, "KillSwitchParams");
        r.Bool("enabled", p.enabled);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

// ---- Tunnels ----

struct AddLocalTunnelParams {
    std::string name, url;
    static Result<AddLocalTunnelParams> FromJson(const json& j) {
        AddLocalTunnelParams p;
        FieldReader r(j, "AddLocalTunnelParams");
        r.Text("name", p.name).Text("url", p.url);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

struct UpdateLocalTunnelParams {
    std::string id;
    std::optional<std::string> name, url;
    static Result<UpdateLocalTunnelParams> FromJson(const json& j) {
        UpdateLocalTunnelParams p;
        FieldReader r(j, "UpdateLocalTunnelParams");
        r.Text("id", p.id).OptionalText("name", p.name).OptionalText("url", p.url);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

struct RemoveLocalTunnelParams {
    std::string id;
    static Result<RemoveLocalTunnelParams> FromJson(const json& j) {
        RemoveLocalTunnelParams p;
        FieldReader r(j, "RemoveLocalTunnelParams");
        r.Text("id", p.id);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

struct SetActiveTunnelParams {
    std::optional<config::SimpleTunnel> tunnel;
    static Result<SetActiveTunnelParams> FromJson(const json& j) {
        SetActiveTunnelParams p;
        FieldReader r(j, "SetActiveTunnelParams");
        r.Object("tunnel", [&](const json& o) -> Result<> {
            auto t = config::SimpleTunnel::FromJson(o);
            if (!t) return std::unexpected(t.error());
            p.tunnel = std::move(*t);
            return {};
        });
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

// ---- Rules ----

struct UpdateRulesParams {
    std::vector<std::string> rule_types;
    bool check_only = false;

    static Result<UpdateRulesParams> FromJson(const json& j) {
        UpdateRulesParams p;
        FieldReader r(j, "UpdateRulesParams");
        r.TextList("rule_types", p.rule_types).Bool("check_only", p.check_only);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

struct ExplainMatchParams {
    std::string query;

    static Result<ExplainMatchParams> FromJson(const json& j) {
        ExplainMatchParams p;
        FieldReader r(j, "ExplainMatchParams");
        r.Text("query", p.query);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

// ---- Free-form storage ----

struct StorageSetParams {
    std::string key, value;
    static Result<StorageSetParams> FromJson(const json& j) {
        StorageSetParams p;
        FieldReader r(j, "StorageSetParams");
        r.Text("key", p.key).Text("value", p.value);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

// "storage_get" and "storage_delete" share the record shape.
template <const char* Name>
struct StorageKeyParams {
    std::string key;
    static Result<StorageKeyParams> FromJson(const json& j) {
        StorageKeyParams p;
        FieldReader r(j, Name);
        r.Text("key", p.key);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};
inline constexpr char kStorageGet[] = "StorageGetParams";
inline constexpr char kStorageDelete[] = "StorageDeleteParams";

// ---- The speed test ----

struct SpeedtestParams {
    bool ForceDirect = false;
    std::string ServerID;
    static Result<SpeedtestParams> FromJson(const json& j) {
        SpeedtestParams p;
        if (j.is_null()) return p;
        if (!j.is_object()) return fail("SpeedtestParams: params are not an object");
        FieldReader r(j, "SpeedtestParams");
        r.Bool("force_direct", p.ForceDirect).Text("server_id", p.ServerID);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

// ---- The connection list ----

struct CloseConnectionParams {
    std::int64_t id = 0;
    static Result<CloseConnectionParams> FromJson(const json& j) {
        CloseConnectionParams p;
        FieldReader r(j, "CloseConnectionParams");
        r.Int("id", p.id);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

struct WatchConnectionsParams {
    bool enabled = false;
    static Result<WatchConnectionsParams> FromJson(const json& j) {
        WatchConnectionsParams p;
        FieldReader r(j, "WatchConnectionsParams");
        r.Bool("enabled", p.enabled);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

}  // namespace tavro::control
