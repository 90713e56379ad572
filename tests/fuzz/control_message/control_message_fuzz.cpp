// libFuzzer entry for what the control server decodes from the desktop application's socket: the
// request envelope, then the params through every action's record, the credential masking the
// exchange is logged with, and the answer's envelope. Handlers never run: they act on the host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "control/action_params.hpp"
#include "control/message.hpp"
#include "core/mask.hpp"

namespace {

using namespace tavro;
using namespace tavro::control;

template <class... Records>
void decodeAll(const json& params) {
    (static_cast<void>(Records::FromJson(params)), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto req = DecodeRequest(text);
    if (!req) {
        // A frame whose id was readable is answered; the answer must encode whatever was read.
        if (req.error().request) {
            (void)NewSResponseMessage(*req.error().request,
                                      errorResponse(400, req.error().error.message))
                .String();
        }
        return 0;
    }
    if (!req->params.is_null() && !req->params.is_object()) std::abort();

    // Every record meets every params shape the fuzzer finds, not only its own action's.
    const json& params = req->params;
    decodeAll<GetUserInfoParams, GetMyInviteCodesParams, RegisterDeviceParams, LoginParams,
              GetAuthCodeParams, AnyObjectParams, ApiRequestParams, KillSwitchParams,
              AddLocalTunnelParams, UpdateLocalTunnelParams, RemoveLocalTunnelParams,
              SetActiveTunnelParams, UpdateRulesParams, ExplainMatchParams, StorageSetParams,
              StorageKeyParams<kStorageGet>, CloseConnectionParams, WatchConnectionsParams,
              SpeedtestParams, config::Config>(params);
    if (auto c = config::Config::FromJson(params)) {
        // A stored configuration must read back as itself.
        auto again = config::Config::FromJson(json::parse(c->ToJson().dump()));
        if (!again || again->ToJson() != c->ToJson()) std::abort();
    }

    // The exchange's log line: no credential survives masking.
    const std::string logged = MaskText(MaskJson(params).dump());
    (void)logged;
    (void)NewSResponseMessage(*req, SuccessResponse("ok", ojson(req->ToJson()))).String();
    return 0;
}
