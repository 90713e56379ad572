/*
 * Presents one UDP flow's tunnel association as a packet endpoint: reads are stamped with the
 * flow's fixed destination, and writes are filtered against it before they enter the tunnel.
 * ReadFrom, WriteTo and Close share the atomic `closed_` flag, which turns use after closing into
 * end of stream, while Read and Write go straight to the association without consulting it.
 */
#include "q9/udp_adapter.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace tavro::q9 {

namespace ip = boost::asio::ip;

std::string UdpAddrText(const ip::udp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    }
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

streamToPacketConnAdapter::streamToPacketConnAdapter(std::shared_ptr<udpTunnelConn> conn,
                                                     ip::udp::endpoint remoteAddr,
                                                     std::string targetAddr, std::string sourceAddr)
    : conn_(std::move(conn)),
      localAddr_(ip::address_v4::any(), 0),
      remoteAddr_(std::move(remoteAddr)),
      targetAddr_(std::move(targetAddr)),
      sourceAddr_(std::move(sourceAddr)) {}

asio::awaitable<Result<streamToPacketConnAdapter::Datagram>> streamToPacketConnAdapter::ReadFrom(
    std::span<std::uint8_t> buf) {
    if (closed_) {
        log::Debug("[q9-proxy] UDP adapter read from closed connection");
        co_return std::unexpected(MuxError(MuxErrc::Eof));
    }
    auto r = co_await conn_->Read(buf);
    if (!r) {
        log::Trace("[q9-proxy] UDP adapter read error: {}", r.error());
        // A read our own Close interrupted ends the flow like a read after it.
        if (closed_) co_return std::unexpected(MuxError(MuxErrc::Eof));
        co_return std::unexpected(r.error());
    }
    log::Debug("[q9-proxy] UDP packet received: {} bytes from {}", *r, UdpAddrText(remoteAddr_));
    // A count of 0 is an empty datagram, not the end of the flow; the end arrives as an error.
    co_return Datagram{*r, remoteAddr_};
}

asio::awaitable<Result<std::size_t>> streamToPacketConnAdapter::WriteTo(
    std::span<const std::uint8_t> datagram, std::optional<ip::udp::endpoint> to) {
    if (closed_) {
        log::Debug("[q9-proxy] UDP adapter write to closed connection");
        co_return std::unexpected(MuxError(MuxErrc::Eof));
    }
    if (to) {
        // The comparison is textual, so `targetAddr_` must be spelled exactly as UdpAddrText
        // prints it.
        auto toText = UdpAddrText(*to);
        if (toText != targetAddr_) {
            log::Debug("[q9-proxy] Symmetric NAT filter: {}->{}, dropping packet to {}",
                       sourceAddr_, targetAddr_, toText);
            // The full size makes a filtered datagram look sent, so the caller sees no error and
            // the flow goes on.
            co_return datagram.size();
        }
    }
    auto w = co_await conn_->Write(datagram);
    if (!w) {
        log::Info("[q9-proxy] UDP packet write error ({} bytes): {}", datagram.size(), w.error());
        co_return std::unexpected(w.error());
    }
    log::Debug("[q9-proxy] UDP packet sent: {} bytes to {}", *w, targetAddr_);
    co_return *w;
}

asio::awaitable<Result<void>> streamToPacketConnAdapter::Close() {
    // The flag is set before the stream closes, so a ReadFrom woken by that close already sees it
    // and reports Eof.
    if (closed_.exchange(true)) {
        log::Debug("[q9-proxy] UDP adapter already closed");
        co_return Result<void>{};
    }
    log::Debug("[q9-proxy] Closing UDP adapter for {}->{}", sourceAddr_, targetAddr_);
    auto r = co_await conn_->Close();
    co_return r;
}

asio::awaitable<Result<std::size_t>> streamToPacketConnAdapter::Read(std::span<std::uint8_t> buf) {
    auto r = co_await conn_->Read(buf);
    co_return r;
}

asio::awaitable<Result<std::size_t>> streamToPacketConnAdapter::Write(
    std::span<const std::uint8_t> datagram) {
    auto r = co_await conn_->Write(datagram);
    co_return r;
}

}  // namespace tavro::q9
