/*
 * Builds the JSON sent for live connections: ConnectionListJson calls ConnectionJson for each
 * entry and wraps the results in one object.
 */
#include "control/connection_list.hpp"

#include <chrono>

namespace tavro::control {

// "inbound" goes out too, between "host" and "target".
ojson ConnectionJson(const tun::ConnectionInfo& c) {
    ojson j = ojson::object();
    j["id"] = c.id;
    j["network"] = c.network;
    j["source"] = c.source;
    j["destination"] = c.destination;
    j["host"] = c.host;
    j["inbound"] = c.inbound;
    j["target"] = c.target;
    j["rule"] = c.rule;
    j["upload"] = c.upload;
    j["download"] = c.download;
    // A number, not text: the desktop application computes durations from it, in its own zone.
    j["start"] = std::chrono::duration_cast<std::chrono::milliseconds>(c.start.time_since_epoch())
                     .count();
    return j;
}

ojson ConnectionListJson(const std::vector<tun::ConnectionInfo>& list) {
    // Created as an array, so an empty list gives [] and not null. Items keep the order of the
    // input.
    ojson items = ojson::array();
    for (const auto& c : list) items.push_back(ConnectionJson(c));
    ojson j = ojson::object();
    j["connections"] = std::move(items);
    return j;
}

}  // namespace tavro::control
