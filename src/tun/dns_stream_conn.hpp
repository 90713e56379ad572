// A TCP flow to the virtual resolver, carried by the DNS side's datagram endpoint. DNS over TCP
// puts a two-byte length before every message (RFC 7766), a client may send several messages
// on one connection, and a message may arrive split over several reads or several in one: the
// bytes written are cut into whole messages for the endpoint, and each answer read from it goes
// back with its own length prefix. Answers come back in the order they are ready, which the
// RFC allows; clients match them by id.
#pragma once

#include <memory>

#include "net/flow_conn.hpp"

namespace tavro::tun {

std::shared_ptr<net::StreamConn> NewPacketConnToConn(std::shared_ptr<net::DatagramConn> pc);

}  // namespace tavro::tun
