// The backend's tunnel list ("/api/tunnels?protocol=q9wss"), through the API pipeline with the
// bearer token, the event step and a 2 s cache.
#pragma once

#include <vector>

#include "api/events.hpp"
#include "config/tunnel_records.hpp"
#include "core/error.hpp"

namespace tavro::api {

Result<std::vector<config::ApiTunnel>> GetApiTunnelList(const EventSink& events);

}  // namespace tavro::api
