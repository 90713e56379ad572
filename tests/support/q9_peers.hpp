// Peers for q9 interop tests: one plain WebSocket path to the Go test server usable as the
// session's byte stream, and loopback TCP and UDP echo servers standing in for destinations.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "q9/session.hpp"

namespace tavro::q9::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One plain WebSocket path as the session's byte stream.
class WsTransport : public FrameTransport {
public:
    explicit WsTransport(asio::io_context& io) : ws_(io) {}

    bool Connect(std::uint16_t port, const std::string& sessionId, const std::string& auth) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "Q9-Client/1.0");
            req.set("X-Q9-Session-Id", sessionId);
            req.set(beast::http::field::authorization, auth);
        }));
        ws_.handshake("tunnel.test", "/q9v3", ec);
        ws_.binary(true);
        return !ec;
    }

    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
        if (buf_.size() == 0) {
            auto [ec, n] = co_await ws_.async_read(buf_, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(Error(ec.message(), ec));
        }
        auto n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), buf_.data());
        buf_.consume(n);
        co_return n;
    }
    asio::awaitable<Result<void>> WriteFrame(std::span<const std::uint8_t> frame) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data(), frame.size()),
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(Error(ec.message(), ec));
        co_return Result<void>{};
    }
    void Close() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buf_;
};

// A loopback TCP echo server on its own thread.
class EchoServer {
public:
    EchoServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c] {
                    char buf[16384];
                    for (;;) {
                        auto n = read(c, buf, sizeof buf);
                        if (n <= 0 || write(c, buf, static_cast<std::size_t>(n)) != n) break;
                    }
                    close(c);
                }).detach();
            }
        });
    }
    ~EchoServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A loopback UDP server on its own thread that answers every datagram with "re:" + datagram.
class UdpEchoServer {
public:
    UdpEchoServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buf[2048];
            for (;;) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                auto n = recvfrom(fd_, buf + 3, sizeof buf - 3, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n <= 0 || stop_) return;
                std::memcpy(buf, "re:", 3);
                sendto(fd_, buf, static_cast<std::size_t>(n) + 3, 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    ~UdpEchoServer() {
        stop_ = true;
        // A datagram to itself wakes the blocked receive.
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        self.sin_port = htons(port_);
        sendto(fd_, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
        thread_.join();
        close(fd_);
    }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tavro::q9::test
