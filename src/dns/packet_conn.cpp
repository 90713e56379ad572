/*
 * Connects one client flow to the shared manager: WriteTo hands a query over, Offer is how the
 * manager puts a reply into the channel, and ReadFrom takes it out again. Before the bytes reach
 * the reader, ReadFrom shows the reply to Observe, which learns and caches from it. The calls
 * share `closed_`; once it is set, a later Offer or ReadFrom fails.
 */
#include "dns/packet_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "dns/packet_conn_manager.hpp"
#include <boost/asio/error.hpp>

namespace tavro::dns {

namespace asio = boost::asio;

namespace {
const asio::ip::udp::endpoint kResolver(asio::ip::make_address_v4("198.18.0.2"), 53);
}

PacketConn::PacketConn(std::shared_ptr<PacketConnManager> manager, asio::any_io_executor ex,
                       std::chrono::milliseconds readTimeout)
    : manager_(std::move(manager)), replies_(ex, kQueueSize), readTimeout_(readTimeout) {}

asio::awaitable<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::uint8_t> query,
                                                         const asio::ip::udp::endpoint&) {
    auto self = std::static_pointer_cast<PacketConn>(shared_from_this());
    co_return co_await manager_->Write(std::move(self), query);
}

asio::awaitable<Result<net::DatagramConn::Datagram>> PacketConn::ReadFrom(std::span<std::uint8_t> buf) {
    using namespace asio::experimental::awaitable_operators;
    auto eof = [] { return Result<Datagram>(fail("EOF", make_error_code(asio::error::eof))); };
    if (closed_.load()) co_return eof();
    // An answer already queued (a client with several queries out) is taken without arming the
    // read timer, which costs more than the rest of a cache hit.
    Reply reply;
    bool ready = replies_.try_receive([&](boost::system::error_code ec, Reply r) {
        if (!ec) reply = std::move(r);
    });
    if (!ready) {
        asio::steady_timer timer(replies_.get_executor(), readTimeout_);
        // The operator cancels whichever wait loses. Index 0 is a reply or the closing of the
        // channel, index 1 the timer.
        auto which = co_await (replies_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1) {
            if (closed_.load()) co_return eof();
            co_return failf("dns read timeout after {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(readTimeout_).count());
        }
        auto [ec, r] = std::get<0>(std::move(which));
        if (ec) co_return eof();
        reply = std::move(r);
    } else if (closed_.load()) {
        co_return eof();
    }
    manager_->Observe(reply);
    // A reply longer than the caller's buffer loses its tail: 600 bytes into 512 gives 512.
    // Observe has already seen the whole reply.
    const std::size_t n = std::min(reply.data.size(), buf.size());
    std::copy_n(reply.data.begin(), n, buf.begin());
    co_return Datagram{n, kResolver};
}

bool PacketConn::Offer(Reply reply) {
    if (closed_.load()) return false;
    return replies_.try_send(boost::system::error_code{}, std::move(reply));
}

void PacketConn::Close() {
    // The exchange lets one call through, so the work below is done once. Closing the channel ends
    // a pending receive with an error, which ReadFrom turns into EOF.
    if (closed_.exchange(true)) return;
    replies_.close();
    manager_->Drop(this);
    log::Debug("[dns] 关闭 DNS 包连接: conn={}", fmt::ptr(this));
}

}  // namespace tavro::dns
