// The tunnel's stream and datagram endpoints as relay connections, for PROXY flows.
#pragma once

#include <memory>

#include "net/flow_conn.hpp"
#include "q9/session.hpp"
#include "q9/udp_adapter.hpp"

namespace tavro::tun {

std::shared_ptr<net::StreamConn> WrapTunnelStream(std::shared_ptr<q9::MuxStream> stream);
std::shared_ptr<net::DatagramConn> WrapTunnelDatagrams(
    std::shared_ptr<q9::streamToPacketConnAdapter> adapter);

}  // namespace tavro::tun
