// A TCP flow to the virtual resolver, carried by the DNS side's datagram endpoint: each write is
// handed over whole as one DNS message and each read returns one answer. No two-byte length
// framing is added or removed; the DNS side sees exactly what the application wrote.
#pragma once

#include <memory>

#include "net/flow_conn.hpp"

namespace tavro::tun {

std::shared_ptr<net::StreamConn> NewPacketConnToConn(std::shared_ptr<net::DatagramConn> pc);

}  // namespace tavro::tun
