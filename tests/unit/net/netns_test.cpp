// Interface discovery, the watcher and the direct dialer against a real kernel: a client
// namespace with two veth links into a far namespace, both made (and removed) by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <net/if.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/change_notifier.hpp"
#include "net/direct_dialer.hpp"
#include "net/gateway.hpp"
#include "net/watcher.hpp"
#include "platform/command_runner.hpp"

namespace tavro::net {
namespace {

// Returns what ip printed. A command that fails is recorded with its full command line, but the
// test goes on with an empty string, so one broken setup step can show up again as later
// mismatches.
std::string run(const std::vector<std::string>& args) {
    auto r = platform::DefaultCommandRunner().Run("ip", args);
    if (!r || r->exitStatus != 0) {
        std::string line = "ip";
        for (const auto& a : args) line += " " + a;
        ADD_FAILURE() << line << ": " << (r ? r->output : r.error().message);
        return {};
    }
    return r->output;
}

// Runs `fn` on a thread that entered namespace `ns`; sockets and netlink queries made there
// belong to that namespace.
template <class Fn>
auto RunIn(const std::string& ns, Fn fn) -> std::invoke_result_t<Fn> {
    // Stays empty when the namespace could not be entered, which is how the calling thread tells
    // failure from a result. `fn` has to return a value, since an optional of void does not
    // compile; callers with nothing to report return 0.
    std::optional<std::invoke_result_t<Fn>> out;
    std::string err;
    // setns moves only the calling thread, so a short-lived thread does the work and the test's
    // own thread never leaves its namespace.
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            // Read errno before close, which may overwrite it.
            err = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        out.emplace(fn());
    });
    // `out` and `err` belong to the other thread until this join; reading them earlier would be a
    // race.
    t.join();
    // Thrown here and not inside the thread, where an uncaught exception would end the whole
    // process.
    if (!out) throw std::runtime_error("setns " + ns + ": " + err);
    return std::move(*out);
}

// The IPv4 address of the other end, without its port. The "?" for a failed lookup matches no
// expected address, so the comparison in the test fails visibly.
std::string peerOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    char buf[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
}

// client ns:  eth0 192.168.61.2/24 (default via 192.168.61.1)
//             eth1 10.62.0.2/24    (default via 10.62.0.1 metric 200,
//                                   203.0.113.0/24 via 10.62.0.1: the more specific route)
// far ns:     up0 192.168.61.1/24, up1 10.62.0.1/24, 203.0.113.10/32 on lo
struct NetnsFixture : ::testing::Test {
    // The process id keeps runs at the same time apart: process 4321 uses t6c-4321 and t6f-4321.
    std::string c = "t6c-" + std::to_string(::getpid());
    std::string f = "t6f-" + std::to_string(::getpid());
    // Tells TearDown whether there is anything to remove, because gtest calls it even when SetUp
    // skipped the test.
    bool made = false;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespace tests need root";
        // Not done through run(), which would record a failure: a machine that does not allow
        // namespaces skips these tests instead.
        auto r = platform::DefaultCommandRunner().Run("ip", {"netns", "add", c});
        if (!r || r->exitStatus != 0) {
            GTEST_SKIP() << "cannot create network namespaces: "
                         << (r ? r->output : r.error().message);
        }
        // Set before the second namespace is made, so a failure in any later step still gets the
        // first one removed.
        made = true;
        run({"netns", "add", f});
        // Each veth pair is created with its peer already inside the far namespace, so no link has
        // to be moved afterwards.
        run({"-n", c, "link", "add", "eth0", "type", "veth", "peer", "name", "up0", "netns", f});
        run({"-n", c, "link", "add", "eth1", "type", "veth", "peer", "name", "up1", "netns", f});
        for (const auto& [ns, dev, addr] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {c, "eth0", "192.168.61.2/24"},
                 {c, "eth1", "10.62.0.2/24"},
                 {f, "up0", "192.168.61.1/24"},
                 {f, "up1", "10.62.0.1/24"},
                 {f, "lo", "203.0.113.10/32"}}) {
            run({"-n", ns, "addr", "add", addr, "dev", dev});
        }
        // A veth link carries traffic only when both ends are up, and the loopback device of a new
        // namespace starts down, so it is in the list too.
        for (const auto& [ns, dev] : std::vector<std::pair<std::string, std::string>>{
                 {c, "lo"}, {c, "eth0"}, {c, "eth1"}, {f, "lo"}, {f, "up0"}, {f, "up1"}}) {
            run({"-n", ns, "link", "set", dev, "up"});
        }
        // Routes come last because the kernel refuses a gateway it cannot yet reach through the
        // device. With no metric given this default has metric 0 and wins over the 200 of the eth1
        // one, which makes eth0 the primary.
        run({"-n", c, "route", "add", "default", "via", "192.168.61.1", "dev", "eth0"});
        run({"-n", c, "route", "add", "default", "via", "10.62.0.1", "dev", "eth1", "metric",
             "200"});
        // A /24 beats both defaults whatever their metric, so unbound traffic to the far host
        // leaves by eth1. A connection seen coming from eth0 therefore proves that the binding
        // took effect.
        run({"-n", c, "route", "add", "203.0.113.0/24", "via", "10.62.0.1", "dev", "eth1"});
    }
    void TearDown() override {
        if (!made) return;
        // Removing a namespace also removes its veth ends and with them their peers. Errors are
        // ignored, since the far namespace may not exist after a failed setup.
        platform::DefaultCommandRunner().Run("ip", {"netns", "del", c});
        platform::DefaultCommandRunner().Run("ip", {"netns", "del", f});
        // The dial interface is set for the process, not for the fixture, so it would otherwise
        // carry over into the next test.
        SetDirectDialInterface(0, "");
    }

    // Asked of the kernel inside the namespace rather than parsed from ip's text.
    int indexOf(const std::string& dev) {
        // The same name can have another index, or none, in the test's own namespace, so the
        // question has to be asked in the client one. An unknown name gives 0.
        return RunIn(c, [&dev] { return static_cast<int>(::if_nametoindex(dev.c_str())); });
    }
    // "default via X dev DEV ..." as ip prints it.
    std::string defaultGatewayOf(const std::string& dev) {
        std::istringstream in(run({"-n", c, "-4", "route", "show", "default", "dev", dev}));
        std::string word, gw;
        while (in >> word) {
            // Takes the word after "via". A route without a gateway leaves the result empty, and
            // with several routes the last one counts.
            if (word == "via") in >> gw;
        }
        return gw;
    }
    // A listener on the far host's 203.0.113.10; returns (fd, port).
    std::pair<int, int> farListener(int type) {
        // A socket stays in the namespace where it was created, so the test's thread can use and
        // close the returned descriptor without entering the far namespace.
        return RunIn(f, [type] {
            int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            // The port stays 0, so the kernel picks a free one at bind; getsockname below reads it
            // back for the caller.
            sa.sin_family = AF_INET;
            ::inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
            ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            // Only a stream socket needs listen; a datagram socket can receive as soon as it is
            // bound.
            if (type == SOCK_STREAM) ::listen(s, 8);
            socklen_t len = sizeof sa;
            ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
            return std::make_pair(s, static_cast<int>(ntohs(sa.sin_port)));
        });
    }
    // The source address of the next connection (or datagram) the far listener receives.
    static std::string nextSource(int fd, bool stream) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most ten seconds. The text returned on a timeout equals no address, so the
        // caller's comparison fails instead of the test hanging.
        if (::poll(&p, 1, 10000) != 1) return "nothing arrived";
        if (stream) {
            // Takes the oldest waiting connection. Tests must therefore call this once after each
            // successful dial, or a later check would see an earlier dial's source.
            int conn = ::accept(fd, nullptr, nullptr);
            std::string peer = peerOf(conn);
            ::close(conn);
            return peer;
        }
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    }
};

TEST_F(NetnsFixture, PrimaryGatewayAndPhysicalListAreWhatIpShows) {
    // Both questions are asked on one thread inside the client namespace; asked outside, they
    // would describe the host's own interfaces.
    auto [primary, all] = RunIn(c, [] {
        LinuxInterfaceSource src;
        return std::make_pair(GetPrimaryInterface(src), getAllInterfaces(src));
    });
    ASSERT_TRUE(primary);
    // The expected gateway comes from ip's output. The literal check after it keeps an empty
    // answer on both sides from passing.
    EXPECT_EQ(*primary,
              (Interface{indexOf("eth0"), "192.168.61.2", "eth0", defaultGatewayOf("eth0")}));
    EXPECT_EQ(primary->Gateway, "192.168.61.1");
    // Loopback is not counted as physical, which leaves the two veth ends. This is an ASSERT
    // because the next lines index into the list, whose entries carry no gateway.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (Interface{indexOf("eth0"), "192.168.61.2", "eth0", ""}));
    EXPECT_EQ(all[1], (Interface{indexOf("eth1"), "10.62.0.2", "eth1", ""}));
}

TEST_F(NetnsFixture, AddressAndRouteChangesFireCallbacksWithinOnePoll) {
    LinuxInterfaceSource src;
    Watcher watcher(src);
    std::mutex mu;
    std::vector<std::string> seen;
    auto note = [&](std::string s) {
        std::lock_guard lk(mu);
        seen.push_back(std::move(s));
    };
    // Registered from the highest number down, while the expected events run 2, 3, 100: the order
    // comes from the priority, not from registration.
    for (int prio : {100, 3, 2}) {
        watcher.WatchPrimaryInterfaceChange(prio, [&, prio](const Interface& i) {
            note("p" + std::to_string(prio) + " " + i.Name + " " + i.IP + " " + i.Gateway);
        });
    }
    watcher.WatchPhysicalInterfaceChange(100, [&] { note("phys"); });
    auto poll = [&] {
        // Only Poll reads the interfaces, so only it has to run in the client namespace.
        RunIn(c, [&] {
            watcher.Poll();
            return 0;
        });
        // Callbacks run on their own tasks; without this wait `seen` could be taken before they
        // had added their entries.
        watcher.WaitCallbacks();
        std::lock_guard lk(mu);
        auto out = std::exchange(seen, {});
        // The physical event runs on its own task; keep the primary order, move "phys" last.
        std::stable_partition(out.begin(), out.end(), [](const auto& s) { return s != "phys"; });
        return out;
    };
    using V = std::vector<std::string>;
    // The first poll has no earlier physical list to compare with, so it reports the primary
    // interface and no "phys".
    EXPECT_EQ(poll(), (V{"p2 eth0 192.168.61.2 192.168.61.1", "p3 eth0 192.168.61.2 192.168.61.1",
                         "p100 eth0 192.168.61.2 192.168.61.1"}));

    // Losing its only address also costs eth0 its default route, so eth1 becomes primary. For the
    // same reason the route has to be added again when the address returns.
    run({"-n", c, "addr", "del", "192.168.61.2/24", "dev", "eth0"});
    EXPECT_EQ(poll(), (V{"p2 eth1 10.62.0.2 10.62.0.1", "p3 eth1 10.62.0.2 10.62.0.1",
                         "p100 eth1 10.62.0.2 10.62.0.1", "phys"}));

    run({"-n", c, "addr", "add", "192.168.61.2/24", "dev", "eth0"});
    run({"-n", c, "route", "add", "default", "via", "192.168.61.1", "dev", "eth0"});
    EXPECT_EQ(poll(), (V{"p2 eth0 192.168.61.2 192.168.61.1", "p3 eth0 192.168.61.2 192.168.61.1",
                         "p100 eth0 192.168.61.2 192.168.61.1", "phys"}));

    // Only the gateway differs now. The physical list holds no gateways, so no "phys" is expected.
    run({"-n", c, "route", "replace", "default", "via", "192.168.61.254", "dev", "eth0"});
    EXPECT_EQ(poll(),
              (V{"p2 eth0 192.168.61.2 192.168.61.254", "p3 eth0 192.168.61.2 192.168.61.254",
                 "p100 eth0 192.168.61.2 192.168.61.254"}));
    EXPECT_TRUE(poll().empty());
}

TEST_F(NetnsFixture, KernelNotificationEndsTheWaitEarly) {
    std::stop_source guard;
    std::optional<bool> woke;
    std::thread waiter([&] {
        // The waiter is made inside the namespace because its notifications come from the
        // namespace it was opened in. An hour is far beyond the test's length, so the timeout
        // cannot be what ends the wait.
        woke = RunIn(c, [&] {
            auto wait = MakeChangeWaiter();
            if (!wait) return false;
            return wait(std::chrono::hours(1), guard.get_token());
        });
    });
    // The waiter has to be listening before the change; give it a moment, then keep changing
    // until it reports (bounded, so a broken notifier fails instead of hanging).
    for (int i = 0; i < 100 && !woke; ++i) {
        // A new address each round, from 1 to 100 in the last part, because adding an existing one
        // is refused and changes nothing. With 100 ms per round the loop gives up after about ten
        // seconds.
        run({"-n", c, "addr", "add", "10.63.0." + std::to_string(i + 1) + "/32", "dev", "eth1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Has to come before join: a waiter that heard nothing would otherwise hold the test for the
    // rest of the hour.
    guard.request_stop();
    waiter.join();
    EXPECT_EQ(woke, std::optional<bool>(true));
}

TEST_F(NetnsFixture, DirectDialLeavesThroughTheBoundInterface) {
    auto [listener, port] = farListener(SOCK_STREAM);
    std::string target = "203.0.113.10:" + std::to_string(port);

    // Without binding, the more specific route wins: the connection arrives from eth1.
    RunIn(c, [&] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
        // The kernel completes the handshake before anyone calls accept, so this socket can be
        // closed at once; the connection waits in the backlog for nextSource.
        int rc = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::close(s);
        return rc;
    });
    EXPECT_EQ(nextSource(listener, true), "10.62.0.2");

    auto dial = [&](std::string network) {
        return RunIn(c, [&] {
            boost::asio::io_context io;
            // Filled by the coroutine before io.run() returns, as run ends only when no work is
            // left. It is declared after `io`, so the socket it holds is destroyed before its
            // context.
            std::optional<Result<boost::asio::ip::tcp::socket>> out;
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    out.emplace(co_await DialDirect(network, target, std::chrono::seconds(5)));
                },
                boost::asio::detached);
            io.run();
            return out->has_value() ? std::string("ok") : out->error().message;
        });
    };
    SetDirectDialInterface(indexOf("eth0"), "eth0");
    EXPECT_EQ(dial("tcp"), "ok");
    EXPECT_EQ(nextSource(listener, true), "192.168.61.2");
    EXPECT_EQ(dial("tcp4"), "ok");
    EXPECT_EQ(nextSource(listener, true), "192.168.61.2");

    // Only the index known: still bound. An interface that vanished fails the dial.
    SetDirectDialInterface(0, "eth0");
    // The index is 0 and only the name is given, yet the source is still eth0's address, so the
    // name alone is enough to bind.
    EXPECT_EQ(dial("tcp"), "ok");
    EXPECT_EQ(nextSource(listener, true), "192.168.61.2");
    SetDirectDialInterface(9999, "gone0");
    // Only the start is compared, because the rest is the reason for the failed bind.
    EXPECT_TRUE(dial("tcp").starts_with("dial tcp " + target + ": bind to interface 9999: "));
    // Interface 9999 is still set, yet the error is about the address: an IPv4 target has nothing
    // to offer tcp6, and that is found before any bind.
    EXPECT_EQ(dial("tcp6"), "dial tcp6 " + target + ": no suitable address found");
    ::close(listener);

    // Nobody answers for 10.62.0.99 on eth1's link: the dial ends at its deadline.
    RunIn(c, [] {
        boost::asio::io_context io;
        std::string out;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // The 300 ms deadline is shorter than the kernel's own wait for an unanswered
                // neighbour lookup, about three seconds by default. A timeout instead of a bind
                // error, with interface 9999 still set, also shows that this private target is not
                // bound.
                auto r =
                    co_await DialDirect("tcp", "10.62.0.99:80", std::chrono::milliseconds(300));
                out = r ? "ok" : r.error().message;
            },
            boost::asio::detached);
        io.run();
        EXPECT_EQ(out, "dial tcp 10.62.0.99:80: i/o timeout");
        return 0;
    });
}

TEST_F(NetnsFixture, PrivateDestinationsFollowTheRoutes) {
    // 10.62.0.1 is private: never bound, so binding to eth0 does not stop it reaching eth1.
    SetDirectDialInterface(indexOf("eth0"), "eth0");
    // farListener is tied to the far host's loopback address, so this test opens its own listener
    // on the far end of the eth1 link.
    auto [listener, port] = RunIn(f, [] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.62.0.1", &sa.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(s, 8);
        socklen_t len = sizeof sa;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
        return std::make_pair(s, static_cast<int>(ntohs(sa.sin_port)));
    });
    auto result = RunIn(c, [&, port = port] {
        boost::asio::io_context io;
        // Would show up in the comparison if the coroutine never got to its end.
        std::string out = "not run";
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto r = co_await DialDirect("tcp", "10.62.0.1:" + std::to_string(port),
                                             std::chrono::seconds(5));
                out = r ? "ok" : r.error().message;
            },
            boost::asio::detached);
        io.run();
        return out;
    });
    EXPECT_EQ(result, "ok");
    // The source is eth1's address although eth0 is set: the route decided.
    EXPECT_EQ(nextSource(listener, true), "10.62.0.2");
    ::close(listener);
}

TEST_F(NetnsFixture, DirectDatagramListenerSendsThroughTheBoundInterface) {
    auto [far, port] = farListener(SOCK_DGRAM);
    SetDirectDialInterface(indexOf("eth0"), "eth0");
    auto sent = RunIn(c, [&, port = port] {
        boost::asio::io_context io;
        // Port 0 lets the kernel choose the local port. `io` is declared first because the socket
        // must not outlive its context.
        auto sock = ListenDirectDatagram(io.get_executor(), "udp4", ":0");
        if (!sock) return sock.error().message;
        boost::system::error_code ec;
        boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("203.0.113.10"),
                                          static_cast<unsigned short>(port));
        // A blocking send, so the context never has to run. Success means only that the kernel
        // took the datagram; the far side's check below proves which way it went.
        sock->send_to(boost::asio::buffer("hi", 2), to, 0, ec);
        return ec ? ec.message() : std::string("ok");
    });
    EXPECT_EQ(sent, "ok");
    EXPECT_EQ(nextSource(far, false), "192.168.61.2");
    ::close(far);
}

}  // namespace
}  // namespace tavro::net
