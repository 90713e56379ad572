// The packet path's addresses as Asio's, for the sockets the engine opens on a flow's behalf.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "tun/endpoint.hpp"

namespace tavro::tun {

boost::asio::ip::address ToAsio(const IpAddr& a);
// An IPv4-mapped IPv6 address comes back as the IPv4 one, as a flow records it.
IpAddr FromAsio(const boost::asio::ip::address& a);

}  // namespace tavro::tun
