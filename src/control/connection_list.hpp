// The wire form of the live connection list, shared by "get_connections" and the
// "connections-update" event.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "tun/connections.hpp"

namespace tavro::control {

// One connection: "id", "network", "source", "destination", "host", "target", "rule", "upload",
// "download" (bytes) and "start" (Unix milliseconds), in that order.
ojson ConnectionJson(const tun::ConnectionInfo& c);
// {"connections": [...]}, oldest first.
ojson ConnectionListJson(const std::vector<tun::ConnectionInfo>& list);

}  // namespace tavro::control
