// The live connection actions: "get_connections", "close_connection" and "watch_connections".
// They act on parts the service owns, so they go into the service's own action table, not the
// process-wide one.
#pragma once

#include <memory>

#include "control/connection_feed.hpp"
#include "tun/connections.hpp"

namespace tavro::control {

class ActionTable;

void RegisterConnectionHandlers(ActionTable& table,
                                std::shared_ptr<tun::ConnectionRegistry> registry,
                                std::shared_ptr<ConnectionFeed> feed);

}  // namespace tavro::control
