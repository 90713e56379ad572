/*
 * Exercises direct TCP dialing and datagram listening on real loopback sockets, checking both
 * success and the exact error text. The interface and the marking are set through free functions
 * and apply to sockets opened later, so each test sets what it needs first and puts the neutral
 * value back at the end. Dials go through a helper that runs one coroutine to completion and turns
 * its result into a string.
 */
#include "net/direct_dialer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavro::net {
namespace {

namespace asio = boost::asio;

// The coroutine captures the parameters and out by reference. That holds because io.run() returns
// only when the coroutine has finished, while this frame is still alive. "not run" remains if it
// never got to a result.
std::string dial(asio::io_context& io, std::string network, std::string address) {
    std::string out = "not run";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await DialDirect(network, address, std::chrono::seconds(5));
            out = r ? "ok" : r.error().message;
        },
        asio::detached);
    // An io_context that ran out of work stays stopped, and run() would then return at once. The
    // tests reuse one context for several dials, so it is restarted each time.
    io.restart();
    io.run();
    return out;
}

// Loopback destinations are never bound, so these run anywhere.
TEST(DirectDialer, LoopbackConnectsAndErrorsAreNamed) {
    asio::io_context io;
    // Port 0 lets the kernel pick a free port. Nothing calls accept: the kernel completes the
    // handshake for a listening socket, which is enough for a dial to succeed.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = std::to_string(acceptor.local_endpoint().port());
    SetDirectDialInterface(9999, "gone0");  // would fail any bind: proves nothing was bound
    EXPECT_EQ(dial(io, "tcp", "127.0.0.1:" + port), "ok");
    EXPECT_EQ(dial(io, "tcp4", "localhost:" + port), "ok");
    EXPECT_EQ(dial(io, "tcp6", "127.0.0.1:" + port),
              "dial tcp6 127.0.0.1:" + port + ": no suitable address found");
    EXPECT_EQ(dial(io, "udp", "127.0.0.1:" + port),
              "dial udp 127.0.0.1:" + port + ": unknown network udp");
    EXPECT_EQ(dial(io, "tcp", "127.0.0.1"), "address 127.0.0.1: missing port in address");
    EXPECT_EQ(dial(io, "tcp", "127.0.0.1:99999"), "dial tcp 127.0.0.1:99999: invalid port");
    // With the listener closed the same port refuses, so the dial gets as far as connecting. Only
    // the prefix is compared because the rest is the system's own error text.
    acceptor.close();
    auto refused = dial(io, "tcp", "127.0.0.1:" + port);
    EXPECT_TRUE(refused.starts_with("dial tcp 127.0.0.1:" + port + ": connect: ")) << refused;
    SetDirectDialInterface(0, "");
}

TEST(DirectDialer, DatagramListenerArguments) {
    asio::io_context io;
    SetDirectDialInterface(0, "");  // nothing to bind to: the listener is plain
    auto any = ListenDirectDatagram(io.get_executor(), "udp", ":0");
    ASSERT_TRUE(any) << any.error().message;
    EXPECT_NE(any->local_endpoint().port(), 0);
    auto v4 = ListenDirectDatagram(io.get_executor(), "udp4", "127.0.0.1:0");
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_TRUE(v4->local_endpoint().address().is_v4());
    // The address family must fit the network name, the network must be a udp one, and a bare "0"
    // without a colon is no host and port.
    EXPECT_FALSE(ListenDirectDatagram(io.get_executor(), "udp4", "[::1]:0"));
    EXPECT_FALSE(ListenDirectDatagram(io.get_executor(), "tcp", ":0"));
    EXPECT_FALSE(ListenDirectDatagram(io.get_executor(), "udp", "0"));
    // A listener is always eligible: an interface that vanished fails it.
    SetDirectDialInterface(9999, "gone0");
    auto bound = ListenDirectDatagram(io.get_executor(), "udp4", ":0");
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().message.starts_with("listen udp4 :0: bind to interface 9999: "));
    SetDirectDialInterface(0, "");
}

// While capture runs, every direct socket carries the mark the capture routes skip; a loopback
// destination, which is never bound to an interface, is marked all the same.
TEST(DirectDialer, MarkingCoversEveryDirectSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a socket mark needs root";
    asio::io_context io;
    auto markOf = [](int fd) {
        std::uint32_t mark = 0;
        socklen_t len = sizeof mark;
        ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
        return mark;
    };
    SetDirectDialInterface(0, "");
    // A new socket is opened in each round, first with marking on and then off, so the second
    // round shows that the switch also takes the mark away from later sockets.
    for (bool on : {true, false}) {
        SetDirectSocketMarking(on);
        auto sock = ListenDirectDatagram(io.get_executor(), "udp4", "127.0.0.1:0");
        ASSERT_TRUE(sock) << sock.error().message;
        EXPECT_EQ(markOf(sock->native_handle()), on ? 30u : 0u);
    }
    SetDirectSocketMarking(false);
}

}  // namespace
}  // namespace tavro::net
