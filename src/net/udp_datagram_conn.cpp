/*
 * Gives a UDP socket coroutine reads and writes of whole datagrams, and hides from callers whether
 * IPv4 traffic runs over an IPv6 socket. Mapped sender addresses become plain IPv4 on the way in,
 * and plain IPv4 destinations become mapped on the way out. Close is posted to the socket's
 * executor with a shared pointer that keeps the object alive until it runs.
 */
#include "net/udp_datagram_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavro::net {

namespace asio = boost::asio;
using asio::ip::udp;

UdpDatagramConn::UdpDatagramConn(udp::socket socket) : socket_(std::move(socket)) {}

asio::awaitable<Result<DatagramConn::Datagram>> UdpDatagramConn::ReadFrom(
    std::span<std::uint8_t> buf) {
    Datagram d;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), d.from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message(), ec);
    // Without this, a reply from an IPv4 peer would not compare equal to the plain IPv4 endpoint
    // the caller sent to.
    if (d.from.address().is_v6() && d.from.address().to_v6().is_v4_mapped()) {
        d.from = udp::endpoint(
            asio::ip::make_address_v4(asio::ip::v4_mapped, d.from.address().to_v6()),
            d.from.port());
    }
    // Zero is a valid size here: an empty datagram is not an end of stream.
    d.size = n;
    co_return d;
}

asio::awaitable<Result<std::size_t>> UdpDatagramConn::WriteTo(std::span<const std::uint8_t> datagram,
                                                               const udp::endpoint& to) {
    udp::endpoint dest = to;
    boost::system::error_code lec;
    // The local endpoint tells the socket's address family. If it cannot be read, the destination
    // is used as given and the send reports any failure.
    auto local = socket_.local_endpoint(lec);
    if (!lec && local.address().is_v6() && to.address().is_v4()) {
        dest = udp::endpoint(
            asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    }
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()),
                                                  dest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message(), ec);
    co_return n;
}

void UdpDatagramConn::Close() {
    asio::post(socket_.get_executor(), [self = shared_from_this(), this] {
        boost::system::error_code ec;
        socket_.close(ec);
    });
}

}  // namespace tavro::net
