/*
 * Sends one DNS query over a fresh direct TCP connection and returns the single answer.
 * ExchangeOverTcp dials, then races framedExchange against a timer; whichever finishes first
 * decides the result. Transfer errors come back as Result values, because the awaits deliver their
 * error codes as tuples instead of throwing.
 */
#include "dns/tcp_exchange.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/direct_dialer.hpp"

namespace tavro::dns {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<Result<Bytes>> framedExchange(tcp::socket& sock, const Bytes& query) {
    if (query.size() > kMaxMessage) co_return fail("DNS query too large for TCP");
    // The length prefix is big-endian: a 300-byte query is announced as 1, 44. The size check
    // above keeps the value within two bytes.
    std::array<std::uint8_t, 2> len{std::uint8_t(query.size() >> 8), std::uint8_t(query.size())};
    std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(query)};
    auto [wec, wn] = co_await asio::async_write(sock, out, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return failf("write: {}", wec.message());
    auto [lec, ln] = co_await asio::async_read(sock, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (lec) co_return failf("read: {}", lec.message());
    // The same two bytes now hold the answer's length, so 2, 10 means 522. A length below one
    // header is refused before the body is awaited.
    Bytes answer(std::size_t(len[0]) << 8 | len[1]);
    if (answer.size() < kHeaderSize) co_return fail("short DNS answer over TCP");
    auto [aec, an] = co_await asio::async_read(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (aec) co_return failf("read: {}", aec.message());
    co_return answer;
}

}  // namespace

asio::awaitable<Result<Bytes>> ExchangeOverTcp(asio::ip::udp::endpoint server, Bytes query,
                                               std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    // Fixed before dialing, so connection time counts: a dial of 2 s out of 5 s leaves 3 s for the
    // exchange.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string address = server.address().is_v6()
                                    ? fmt::format("[{}]:{}", server.address().to_string(), server.port())
                                    : fmt::format("{}:{}", server.address().to_string(), server.port());
    auto sock = co_await net::DialDirect("tcp", address, timeout);
    if (!sock) co_return std::unexpected(sock.error());
    asio::steady_timer timer(sock->get_executor(), deadline);
    // A failed exchange also completes normally, so it wins with its own error instead of waiting
    // out the timer. The loser is cancelled and finished before this resumes, which keeps the
    // references to sock and query valid.
    auto which = co_await (framedExchange(*sock, query) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) co_return fail("i/o timeout");
    co_return std::get<0>(std::move(which));
}

}  // namespace tavro::dns
