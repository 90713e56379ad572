/*
 * Gives a TCP socket coroutine reads and writes that hand errors back as results instead of
 * throwing. Close and Reset only post their work to the socket's executor, so the socket may still
 * be open when they return. The posted handler holds a shared pointer to the object, which
 * therefore must be owned by a shared_ptr.
 */
#include "net/tcp_stream_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavro::net {

namespace asio = boost::asio;

TcpStreamConn::TcpStreamConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

TcpStreamConn::~TcpStreamConn() = default;

asio::awaitable<Result<std::size_t>> TcpStreamConn::Read(std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    // The peer's orderly end of stream is reported as zero bytes, not as an error, so callers must
    // stop on zero.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ec.message(), ec);
    co_return n;
}

asio::awaitable<Result<void>> TcpStreamConn::WriteAll(std::span<const std::uint8_t> data) {
    // async_write repeats until all the data is sent or an error occurs, so success needs no check
    // of n.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message(), ec);
    co_return Result<void>{};
}

asio::awaitable<void> TcpStreamConn::CloseWrite() {
    boost::system::error_code ec;
    // Only the sending side ends, and reads can go on. An error, such as a connection already
    // gone, is dropped.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
}

void TcpStreamConn::Close() {
    asio::post(socket_.get_executor(), [self = shared_from_this(), this] {
        boost::system::error_code ec;
        socket_.close(ec);
    });
}

void TcpStreamConn::Reset() {
    asio::post(socket_.get_executor(), [self = shared_from_this(), this] {
        boost::system::error_code ec;
        if (socket_.is_open()) {
            // Linger with a zero timeout makes close discard unsent data and send a reset, so it
            // must be set before the close.
            socket_.set_option(asio::socket_base::linger(true, 0), ec);
            socket_.close(ec);
        }
    });
}

int TcpStreamConn::NativeHandle() const {
    return const_cast<asio::ip::tcp::socket&>(socket_).is_open()
               ? const_cast<asio::ip::tcp::socket&>(socket_).native_handle()
               : -1;
}

}  // namespace tavro::net
