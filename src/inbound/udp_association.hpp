// SOCKS5 UDP ASSOCIATE: a datagram socket on the address the client reached, told to the client
// in the reply. Each datagram from the client names its destination in a SOCKS5 header; every
// destination gets one leg by the rules (a direct socket or a tunnel association) and is listed
// as a "udp" connection of inbound "local". Answers come back with the destination's header in
// front. Datagrams from any other address than the client's are dropped, so the socket is no
// open relay. The association ends when the client's TCP connection does (RFC 1928).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "inbound/session.hpp"

namespace tavro::inbound {

boost::asio::awaitable<void> ServeUdpAssociation(std::shared_ptr<LocalProxy::Shared> shared,
                                                 ClientConn client);

}  // namespace tavro::inbound
