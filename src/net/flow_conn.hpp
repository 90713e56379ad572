// The two kinds of connection a captured flow is relayed to, whatever carries it: a kernel socket
// for DIRECT, a tunnel stream for PROXY, the DNS side for the virtual resolver. The capture
// engine's relay sees only these, so every carrier plugs in the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"

namespace tavro::net {

class StreamConn : public std::enable_shared_from_this<StreamConn> {
  public:
    virtual ~StreamConn() = default;

    // Some bytes; 0 at the peer's end of stream.
    virtual boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
    virtual boost::asio::awaitable<Result<void>> WriteAll(std::span<const std::uint8_t> data) = 0;
    // Our end of stream; reading goes on until the peer's.
    virtual boost::asio::awaitable<void> CloseWrite() = 0;
    // Ends the connection both ways at once; pending reads and writes fail. Safe to call twice
    // and from any thread, on a connection held by a shared_ptr.
    virtual void Close() = 0;
    // The kernel TCP socket underneath, when there is one: the relay moves the bytes of two kernel
    // sockets with splice and never copies them into user space.
    virtual int NativeHandle() const { return -1; }
};

class DatagramConn : public std::enable_shared_from_this<DatagramConn> {
  public:
    struct Datagram {
        std::size_t size = 0;
        boost::asio::ip::udp::endpoint from;
    };

    virtual ~DatagramConn() = default;

    virtual boost::asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) = 0;
    virtual boost::asio::awaitable<Result<std::size_t>> WriteTo(
        std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& to) = 0;
    virtual void Close() = 0;
};

}  // namespace tavro::net
