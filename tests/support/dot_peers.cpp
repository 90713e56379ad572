#include "support/dot_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <array>
#include <fstream>
#include <future>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace tavro::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes each await return its error code as the first tuple element instead of throwing, so the
// loops below can end on a plain check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Binds with port 0 so that the kernel picks the port, then reads the choice back with
// getsockname. The socket is closed again, so the port is not reserved for the caller.
std::uint16_t FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

namespace {

// True once a TCP connect succeeds. No TLS handshake is tried, so this shows only that something
// listens on the port.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

std::string findUnbound() {
    for (const char* p : {"/usr/sbin/unbound", "/usr/local/sbin/unbound"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

}  // namespace

// On failure returns null and puts the reason in `why`; on success `why` is left alone. Once the
// child is spawned, an early return also ends it, through the destructor of `u`.
std::unique_ptr<UnboundDoT> UnboundDoT::Start(const std::filesystem::path& dir, const TestPki& pki,
                                              const std::vector<std::string>& localData,
                                              std::string* why) {
    std::string bin = findUnbound();
    if (bin.empty()) {
        *why = "unbound is not installed (scripts/setup installs it)";
        return nullptr;
    }
    std::unique_ptr<UnboundDoT> u(new UnboundDoT);
    u->port_ = FreeLoopbackPort();
    auto conf = dir / "unbound.conf";
    {
        // The inner scope closes the stream, so the whole configuration is on disk before unbound
        // starts and reads it.
        std::ofstream f(conf);
        // Unbound speaks TLS on an interface whose port equals tls-port, hence the same number
        // twice. Staying in the foreground keeps pid_ the process to signal and reap. The static
        // zone answers names under test. from local data alone, without asking other servers.
        f << "server:\n"
          << "  interface: 127.0.0.1@" << u->port_ << "\n"
          << "  tls-port: " << u->port_ << "\n"
          << "  tls-service-key: \"" << pki.keyFile << "\"\n"
          << "  tls-service-pem: \"" << pki.certFile << "\"\n"
          << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
          << "  directory: \"" << dir.string() << "\"\n"
          << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
          << "  do-ip6: no\n  do-udp: no\n  num-threads: 1\n"
          << "  access-control: 127.0.0.0/8 allow\n"
          << "  module-config: \"iterator\"\n"
          << "  local-zone: \"test.\" static\n";
        for (const auto& d : localData) f << "  local-data: \"" << d << "\"\n";
        f << "remote-control:\n  control-enable: no\n";
    }
    // argv points into this string and `bin`, so both must live until the spawn call returns.
    std::string confStr = conf.string();
    std::vector<char*> argv{bin.data(), const_cast<char*>("-d"), const_cast<char*>("-c"),
                            confStr.data(), nullptr};
    if (posix_spawn(&u->pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        *why = "unbound could not be started";
        return nullptr;
    }
    // 200 tries with 50 ms between them give the 10 s named in the message below.
    for (int i = 0; i < 200; ++i) {
        if (accepts(u->port_)) return u;
        int status = 0;
        if (waitpid(u->pid_, &status, WNOHANG) == u->pid_) {
            // The child has been reaped here, so its pid may be reused; -1 keeps the destructor
            // from signalling it.
            u->pid_ = -1;
            *why = "unbound exited at start (configuration refused?)";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "unbound did not listen within 10 s";
    return nullptr;
}

// Asks with SIGTERM and polls for about 5 s (100 times 50 ms), then kills. The last waitpid
// blocks, so no zombie is left behind.
UnboundDoT::~UnboundDoT() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

// ---- relay ----

struct TcpRelay::Impl {
    // Declared first and so destroyed last, because the acceptor and the sockets need their
    // context while they are torn down.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::list<std::shared_ptr<tcp::socket>> sockets;  // on io's thread only
    std::thread thread;
};

namespace {

// Copies one direction until a read or write fails; each relayed connection runs two of these. At
// the end only the sending side of `to` is shut down, so a half-close passes through while the
// other direction goes on.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kAwait);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kAwait);
        if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target) : impl_(std::make_unique<Impl>()) {
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(local.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(local);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    auto* impl = impl_.get();
    // The coroutine gets its own copy of the counter pointer and a raw Impl pointer, so it never
    // touches `this`.
    auto accepted = accepted_;
    asio::co_spawn(
        impl->io,
        [impl, accepted, target]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await impl->acceptor.async_accept(kAwait);
                if (ec) co_return;
                // Counted before the onward connect, so a client counts even when the target
                // refuses it.
                ++*accepted;
                auto in = std::make_shared<tcp::socket>(std::move(s));
                auto out = std::make_shared<tcp::socket>(impl->io);
                auto [cec] = co_await out->async_connect(
                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), kAwait);
                // Leaving this iteration releases both sockets, which closes the client's
                // connection; the relay goes on accepting.
                if (cec) continue;
                impl->sockets.push_back(in);
                impl->sockets.push_back(out);
                asio::co_spawn(impl->io, pump(in, out), asio::detached);
                asio::co_spawn(impl->io, pump(out, in), asio::detached);
            }
        },
        asio::detached);
    impl_->thread = std::thread([impl] { impl->io.run(); });
}

// Closes the sockets on the io thread, the only one allowed to touch the list, and returns once
// that is done. Calling it from that thread would wait forever. New connections are still accepted
// afterwards.
void TcpRelay::DropAll() {
    auto* impl = impl_.get();
    std::promise<void> done;
    asio::post(impl->io, [impl, &done] {
        for (auto& s : impl->sockets) {
            boost::system::error_code ec;
            s->close(ec);
        }
        // Pumps still running hold their own references, so the sockets live until their pending
        // operations finish with an error.
        impl->sockets.clear();
        done.set_value();
    });
    done.get_future().wait();
}

TcpRelay::~TcpRelay() {
    impl_->io.stop();
    impl_->thread.join();
}

// ---- tampering TLS peer ----

struct TamperingDoT::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Answer answer;
    std::thread thread;
};

namespace {

// Serves one connection, one query at a time, until the peer closes or an error occurs. Each
// message follows a two-byte big-endian length. The callback runs on the io thread, so a slow one
// delays every connection.
asio::awaitable<void> serveTampered(std::shared_ptr<asio::ssl::stream<tcp::socket>> s,
                                    TamperingDoT::Answer answer) {
    auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::server, kAwait);
    if (hec) co_return;
    for (;;) {
        std::array<std::uint8_t, 2> len{};
        auto [lec, ln] = co_await asio::async_read(*s, asio::buffer(len), kAwait);
        if (lec) co_return;
        std::vector<std::uint8_t> q((std::size_t(len[0]) << 8) | len[1]);
        auto [qec, qn] = co_await asio::async_read(*s, asio::buffer(q), kAwait);
        if (qec) co_return;
        auto a = answer(q);
        // A 300-byte answer gets the length bytes 1 and 44 (256 + 44). Two bytes hold at most
        // 65535, so answers must not be longer.
        std::vector<std::uint8_t> frame{std::uint8_t(a.size() >> 8), std::uint8_t(a.size())};
        frame.insert(frame.end(), a.begin(), a.end());
        auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(frame), kAwait);
        if (wec) co_return;
    }
}

}  // namespace

TamperingDoT::TamperingDoT(const TestPki& pki, Answer answer) : impl_(std::make_unique<Impl>()) {
    impl_->answer = std::move(answer);
    // Loading the certificate or key throws on failure; that happens before the thread exists, so
    // there is nothing to join.
    impl_->tls.use_certificate_chain_file(pki.certFile);
    impl_->tls.use_private_key_file(pki.keyFile, asio::ssl::context::pem);
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(local.protocol());
    impl_->acceptor.bind(local);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    auto* impl = impl_.get();
    asio::co_spawn(
        impl->io,
        [impl]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await impl->acceptor.async_accept(kAwait);
                if (ec) co_return;
                // The detached coroutine shares ownership of the stream, which keeps it alive
                // after this iteration ends.
                auto stream =
                    std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), impl->tls);
                asio::co_spawn(impl->io, serveTampered(stream, impl->answer), asio::detached);
            }
        },
        asio::detached);
    impl_->thread = std::thread([impl] { impl->io.run(); });
}

TamperingDoT::~TamperingDoT() {
    // Stopping makes run() return even with connections open; the join must come before Impl,
    // which the thread uses, is destroyed.
    impl_->io.stop();
    impl_->thread.join();
}

}  // namespace tavro::test
