// The SOCKS5 exchange that starts every q9 stream (CONNECT for TCP flows, UDP ASSOCIATE for UDP
// flows), and the UDP association that then carries a flow's datagrams inside that same stream,
// one datagram per multiplexer frame behind a SOCKS5 UDP header. Written by hand over the pure
// codec in q9/codec/socks5.hpp: the client side of this subset is small and no packaged C++
// library runs it over a custom stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "q9/codec/socks5.hpp"
#include "q9/session.hpp"

namespace tavro::q9 {

// Largest datagram (payload) that fits one frame behind `headerSize` header bytes. Larger ones
// would be cut over several frames and the peer, which takes every frame as one datagram, would
// read the rest as a new header; they are refused instead.
inline constexpr std::size_t MaxDatagramSize(std::size_t headerSize) {
    return headerSize >= kMaxFramePayload ? 0 : kMaxFramePayload - headerSize;
}

// The connection of a UDP association: the stream after the SOCKS5 exchange, the destination and
// the UDP request header prebuilt for it. One reader and one writer may use it at the same time
// (as the relay does); two concurrent readers would split datagrams between them.
class udpTunnelConn {
  public:
    udpTunnelConn(std::shared_ptr<MuxStream> stream, Socks5Addr target);
    udpTunnelConn(const udpTunnelConn&) = delete;
    udpTunnelConn& operator=(const udpTunnelConn&) = delete;

    // Header and datagram as one stream write, so one frame; the result counts the datagram only.
    // A datagram that does not fit one frame with its header fails without writing anything.
    boost::asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> datagram);

    // One datagram: its header is checked and skipped (the address it names is not reported),
    // the payload lands in `buf`. A datagram longer than `buf` is cut to it and the rest of its
    // frame dropped, so the next read starts at the next datagram's header. A malformed header
    // also drops the rest of its frame before failing.
    boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf);

    // Closes the stream (a FIN frame after everything written before).
    boost::asio::awaitable<Result<void>> Close();

    void SetDeadline(Clock::time_point t) { stream_->SetDeadline(t); }
    void SetReadDeadline(Clock::time_point t) { stream_->SetReadDeadline(t); }
    void SetWriteDeadline(Clock::time_point t) { stream_->SetWriteDeadline(t); }

    const std::shared_ptr<MuxStream>& Stream() const { return stream_; }
    const Socks5Addr& TargetAddr() const { return targetAddr_; }
    const std::vector<std::uint8_t>& Header() const { return header_; }

  private:
    boost::asio::awaitable<Result<void>> readHeader(bool& frameEnd, bool& malformed);
    boost::asio::awaitable<std::size_t> dropRestOfFrame();

    std::shared_ptr<MuxStream> stream_;
    Socks5Addr targetAddr_;
    std::vector<std::uint8_t> header_;
};

// What the SOCKS5 exchange yields: for CONNECT the stream itself, read and written with no
// further framing (`stream` set, `udp` null); for UDP ASSOCIATE the association (`udp` set;
// `stream` is then the same stream, for callers that only need to close or time it out).
struct Socks5Conn {
    std::shared_ptr<MuxStream> stream;
    std::shared_ptr<udpTunnelConn> udp;
    bool IsUDP() const { return udp != nullptr; }
};

// Greeting, method choice, CONNECT or UDP ASSOCIATE (network starting with "udp", any case) for
// `address` ("host:port", "[v6]:port"), and the reply, read to its last byte and no further.
// Every failure closes the stream before returning. No deadline of its own.
boost::asio::awaitable<Result<Socks5Conn>> socks5Connect(std::shared_ptr<MuxStream> stream,
                                                         std::string network, std::string address);

inline constexpr std::chrono::milliseconds kSocks5HandshakeTimeout{5000};

// socks5Connect under a deadline on the stream (now + `timeout`), cleared whatever the outcome:
// the form the session dialer uses. A stalled exchange fails with "timeout" inside the step
// that was waiting ("socks5 reply failed: timeout", ...).
boost::asio::awaitable<Result<Socks5Conn>> socks5ConnectWithDeadline(
    std::shared_ptr<MuxStream> stream, std::string network, std::string address,
    std::chrono::milliseconds timeout = kSocks5HandshakeTimeout);

}  // namespace tavro::q9
