// A name's addresses as the virtual resolver answers them (its cache, then the upstream the
// name's rule picks: the plain direct resolver for DIRECT names), for a part of the service that
// has a name and no captured DNS query: the local proxy's DIRECT requests. The answer is learned
// like any other, so the addresses then match the name's rule too.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "dns/packet_conn_manager.hpp"

namespace tavro::dns {

// IPv4 addresses first; IPv6 ones are asked for only when there is no IPv4 one. Fails when
// neither query gets an address (the name does not exist, or the upstream did not answer within
// the resolver's read timeout).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> LookupName(
    std::shared_ptr<PacketConnManager> manager, std::string name);

}  // namespace tavro::dns
