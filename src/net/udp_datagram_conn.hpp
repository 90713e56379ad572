// A kernel UDP socket as a relay endpoint: the DIRECT side of a captured UDP flow.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "net/flow_conn.hpp"

namespace tavro::net {

class UdpDatagramConn final : public DatagramConn {
  public:
    // As for TcpStreamConn, the socket's executor should be the strand of the flow's relay.
    explicit UdpDatagramConn(boost::asio::ip::udp::socket socket);

    boost::asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) override;
    // An IPv4 destination on an IPv6 socket is written in its mapped form.
    boost::asio::awaitable<Result<std::size_t>> WriteTo(
        std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& to) override;
    void Close() override;

  private:
    boost::asio::ip::udp::socket socket_;
};

}  // namespace tavro::net
