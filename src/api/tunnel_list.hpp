// The backend's tunnel list ("/api/tunnels?protocol=q9wss"). Until the backend call pipeline is
// in place this answers an error, which the tunnel actions report as a failed list.
#pragma once

#include <vector>

#include "config/tunnel_records.hpp"
#include "core/error.hpp"

namespace tavro::api {

Result<std::vector<config::ApiTunnel>> GetApiTunnelList();

}  // namespace tavro::api
