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

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "q9/session.hpp"
#include "support/q9_server.hpp"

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
        beast::get_lowest_layer(ws_).connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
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
// Reads exactly n bytes from a stream (several frames may be needed).
inline asio::awaitable<Result<std::vector<std::uint8_t>>> ReadN(MuxStream& st, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await st.Read(std::span(out).subspan(got));
        if (!r) co_return std::unexpected(r.error());
        got += *r;
    }
    co_return out;
}

// Writes all of `data` (the stream cuts it into frames).
inline asio::awaitable<Result<void>> WriteAll(MuxStream& st, std::span<const std::uint8_t> data) {
    auto w = co_await st.Write(data);
    if (!w) co_return std::unexpected(w.error());
    co_return Result<void>{};
}

// A socket of `type` bound to 127.0.0.1 on a free port (listening, for TCP).
inline int BindLoopback(int type, std::uint16_t& port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

class EchoServer {
  public:
    EchoServer() {
        fd_ = BindLoopback(SOCK_STREAM, port_);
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

// The byte at `offset` of a pattern transfer: position-dependent, so a lost, repeated or
// reordered chunk shows up as a mismatch.
inline std::uint8_t PatternByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 131 + (offset >> 13) * 7 + 11) & 0xff);
}

// A loopback TCP server for bulk transfers checked byte for byte. Per connection, the first
// byte picks the direction: 'D' + 8-byte big-endian N sends N pattern bytes and closes; 'U' +
// 8-byte N reads N bytes (or up to end of stream) and answers 16 bytes: the count received and
// the length of the prefix that matched the pattern (equal when everything arrived intact).
class PatternServer {
  public:
    PatternServer() {
        fd_ = BindLoopback(SOCK_STREAM, port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c] { serve(c); }).detach();
            }
        });
    }
    ~PatternServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

    static std::vector<std::uint8_t> Pattern(std::uint64_t from, std::size_t n) {
        std::vector<std::uint8_t> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = PatternByte(from + i);
        return out;
    }

  private:
    static bool readFull(int c, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            auto r = read(c, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool writeFull(int c, const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            auto r = write(c, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

  public:
    static void putU64(std::uint8_t* p, std::uint64_t v) {
        for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
    }
    static std::uint64_t getU64(const std::uint8_t* p) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
        return v;
    }

  private:
    static void serve(int c) {
        std::uint8_t cmd = 0, nb[8];
        if (!readFull(c, &cmd, 1) || !readFull(c, nb, 8)) {
            close(c);
            return;
        }
        std::uint64_t n = 0;
        for (auto b : nb) n = (n << 8) | b;
        if (cmd == 'D') {
            {
                std::vector<std::uint8_t> buf(64 * 1024);
                for (std::uint64_t off = 0; off < n;) {
                    auto k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
                    for (std::size_t i = 0; i < k; ++i) buf[i] = PatternByte(off + i);
                    if (!writeFull(c, buf.data(), k)) break;
                    off += k;
                }
            }
        } else if (cmd == 'U') {
            std::uint64_t total = 0, good = 0;
            bool intact = true;
            std::vector<std::uint8_t> buf(64 * 1024);
            while (total < n) {
                auto r =
                    read(c, buf.data(),
                         static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - total)));
                if (r <= 0) break;
                for (ssize_t i = 0; i < r; ++i) {
                    if (intact && buf[static_cast<std::size_t>(i)] ==
                                      PatternByte(total + static_cast<std::uint64_t>(i))) {
                        ++good;
                    } else {
                        intact = false;
                    }
                }
                total += static_cast<std::uint64_t>(r);
            }
            std::uint8_t reply[16];
            putU64(reply, total);
            putU64(reply + 8, good);
            writeFull(c, reply, sizeof reply);
        }
        close(c);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A loopback UDP server on its own thread that answers every datagram with "re:" + datagram.
class UdpEchoServer {
  public:
    UdpEchoServer() {
        fd_ = BindLoopback(SOCK_DGRAM, port_);
        thread_ = std::thread([this] {
            char buf[2048];
            for (;;) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                auto n = recvfrom(fd_, buf + 3, sizeof buf - 3, 0,
                                  reinterpret_cast<sockaddr*>(&from), &flen);
                if (n <= 0 || stop_) return;
                std::memcpy(buf, "re:", 3);
                sendto(fd_, buf, static_cast<std::size_t>(n) + 3, 0,
                       reinterpret_cast<sockaddr*>(&from), flen);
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

// A Go test server, one plain WebSocket path to it and a multiplexer session on that path,
// with coroutine test bodies run on one io_context.
class InteropHarness : public ::testing::Test {
  protected:
    static asio::awaitable<Result<std::vector<std::uint8_t>>> ReadN(MuxStream& st, std::size_t n) {
        return test::ReadN(st, n);
    }
    // Skips the test (with the reason) when the server binary is not available.
    void StartServer(const std::vector<std::string>& args) {
        std::string why;
        std::vector<std::string> all{"-user", "dev:token"};
        all.insert(all.end(), args.begin(), args.end());
        server = tavro::test::Q9ServerProcess::Start(all, &why);
        if (!server) GTEST_SKIP() << why;
        transport = std::make_shared<WsTransport>(io);
        // "dev:token" in Base64.
        ASSERT_TRUE(
            transport->Connect(server->ListenPort(), "0123456789abcdef", "Basic ZGV2OnRva2Vu"));
        auto s = MuxSession::Start(io.get_executor(), transport);
        ASSERT_TRUE(s);
        session = *s;
    }
    void TearDown() override {
        if (session) session->Close();
        io.restart();
        io.run_for(std::chrono::seconds(1));
    }
    void Run(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        std::exception_ptr error;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            error = e;
            done = true;
            io.stop();
        });
        io.restart();
        io.run_for(std::chrono::seconds(30));
        ASSERT_TRUE(done) << "coroutine did not finish";
        if (error) std::rethrow_exception(error);
    }

    asio::io_context io;
    std::unique_ptr<tavro::test::Q9ServerProcess> server;
    std::shared_ptr<WsTransport> transport;
    std::shared_ptr<MuxSession> session;
};

}  // namespace tavro::q9::test
