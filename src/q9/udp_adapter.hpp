// The datagram endpoint of one proxied UDP flow (one local source, one destination), as the
// split dispatcher's relay uses it: datagrams go through the flow's UDP association and come
// back attributed to the flow's destination.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "q9/socks5_conn.hpp"

namespace tavro::q9 {

// "ip:port", IPv6 in brackets; an IPv4-mapped IPv6 address is written as IPv4, so both forms of
// one destination compare equal.
std::string UdpAddrText(const boost::asio::ip::udp::endpoint& ep);

class streamToPacketConnAdapter {
  public:
    struct Datagram {
        std::size_t n = 0;
        boost::asio::ip::udp::endpoint from;
    };

    // `remoteAddr` is the flow's destination; `targetAddr` and `sourceAddr` its destination and
    // source as the flow metadata writes them ("ip:port", IPv6 in brackets).
    streamToPacketConnAdapter(std::shared_ptr<udpTunnelConn> conn,
                              boost::asio::ip::udp::endpoint remoteAddr, std::string targetAddr,
                              std::string sourceAddr);
    streamToPacketConnAdapter(const streamToPacketConnAdapter&) = delete;
    streamToPacketConnAdapter& operator=(const streamToPacketConnAdapter&) = delete;

    // One datagram, always from the flow's destination whatever its header named. End of stream
    // (MuxErrc::Eof) once closed, also for a read the close interrupted.
    boost::asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf);

    // Sends to the flow's destination. A datagram for any other address is reported as written
    // in full and not sent (the flow is a symmetric NAT mapping: one destination only). No
    // address means the destination. End of stream once closed.
    boost::asio::awaitable<Result<std::size_t>> WriteTo(
        std::span<const std::uint8_t> datagram,
        std::optional<boost::asio::ip::udp::endpoint> to = std::nullopt);

    // Effective once (concurrent calls included): closes the association's stream with a FIN.
    boost::asio::awaitable<Result<void>> Close();
    bool IsClosed() const { return closed_.load(); }

    boost::asio::ip::udp::endpoint LocalAddr() const { return localAddr_; }
    boost::asio::ip::udp::endpoint RemoteAddr() const { return remoteAddr_; }

    // Forwarded to the association as they are.
    boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf);
    boost::asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> datagram);
    void SetDeadline(Clock::time_point t) { conn_->SetDeadline(t); }
    void SetReadDeadline(Clock::time_point t) { conn_->SetReadDeadline(t); }
    void SetWriteDeadline(Clock::time_point t) { conn_->SetWriteDeadline(t); }

    const std::shared_ptr<udpTunnelConn>& Conn() const { return conn_; }

  private:
    std::shared_ptr<udpTunnelConn> conn_;
    boost::asio::ip::udp::endpoint localAddr_;
    boost::asio::ip::udp::endpoint remoteAddr_;
    std::string targetAddr_;
    std::string sourceAddr_;
    std::atomic<bool> closed_{false};
};

}  // namespace tavro::q9
