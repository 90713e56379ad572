// One DNS exchange over TCP (RFC 7766 framing: a two-byte length before each message), for an
// answer that did not fit a datagram.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "dns/message.hpp"

namespace tavro::dns {

// Sends `query` to `server` over a direct TCP connection (marked and bound like every direct
// socket) and returns the one answer, all within `timeout`.
boost::asio::awaitable<Result<Bytes>> ExchangeOverTcp(boost::asio::ip::udp::endpoint server,
                                                      Bytes query,
                                                      std::chrono::milliseconds timeout);

}  // namespace tavro::dns
