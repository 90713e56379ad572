/*
 * Sends the application's pings through datagram ICMP sockets and hands the replies back as IP
 * packets. Send finds or opens the socket for a key under the mutex, starts ReadReplies on that
 * socket's strand, and sends after releasing the lock. Reap and Close take sockets out of the map
 * under the same lock, then post the actual close to the strand. That close makes the pending
 * receive fail, which ends the coroutine and drops its reference to the socket.
 */
#include "tun/icmp_echo.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/direct_dialer.hpp"
#include "tun/asio_address.hpp"
#include "tun/packet_build.hpp"
#include "tun/wire.hpp"

namespace tavro::tun {

namespace asio = boost::asio;
using Proto = asio::generic::datagram_protocol;
using Clock = std::chrono::steady_clock;

struct IcmpEcho::Socket : std::enable_shared_from_this<IcmpEcho::Socket> {
    explicit Socket(asio::io_context& io) : strand(asio::make_strand(io)), sock(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    Proto::socket sock;
    IpAddr app, dst;
    std::uint16_t id = 0;
    // Ticks of the steady clock at the last request. Atomic because Send stores it without holding
    // mu_ while Reap reads it.
    std::atomic<Clock::rep> lastUse{0};

    void Close() {
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ec;
            self->sock.close(ec);
        });
    }
};

namespace {

// Holds its own reference to the socket and its own copy of the writer, so it doesn't depend on
// the IcmpEcho staying alive. Removing the map entry doesn't stop it; only a receive error does.
asio::awaitable<void> ReadReplies(std::shared_ptr<IcmpEcho::Socket> s, IcmpEcho::Writer write) {
    const Family f = s->app.family;
    std::vector<std::uint8_t> in(65535);
    std::vector<std::uint8_t> out(65535 + 48);
    for (;;) {
        auto [ec, n] = co_await s->sock.async_receive(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (n < 8) continue;
        const std::uint8_t replyType = f == Family::V4 ? 0 : 129;
        if (in[0] != replyType || in[1] != 0) continue;
        const std::uint16_t seq = wire::Load16(std::span<const std::uint8_t>(in), 6);
        // The reply carries s->id, not the identifier in the received bytes, because the kernel
        // put its own identifier in the request.
        auto built = BuildIcmpEchoReply(out, s->dst, s->app, s->id, seq,
                                        std::span<const std::uint8_t>(in).subspan(8, n - 8));
        if (built) write(std::span(out.data(), *built));
    }
}

}  // namespace

IcmpEcho::IcmpEcho(asio::io_context& io, Writer write) : io_(io), write_(std::move(write)) {}

IcmpEcho::~IcmpEcho() { Close(); }

bool IcmpEcho::Send(const IpAddr& app, const IpAddr& dst, std::uint16_t id, std::uint16_t seq,
                    std::span<const std::uint8_t> data) {
    const bool v6 = dst.family == Family::V6;
    std::shared_ptr<Socket> s;
    {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        // operator[] inserts a null pointer for a new key. Each failure below must erase it, since
        // Reap and Close dereference every entry.
        auto& slot = sockets_[Key{app, dst, id}];
        if (!slot) {
            boost::system::error_code ec;
            auto made = std::make_shared<Socket>(io_);
            made->sock.open(Proto(v6 ? AF_INET6 : AF_INET, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}), ec);
            made->app = app;
            made->dst = dst;
            made->id = id;
            const asio::ip::address remote = ToAsio(dst);
            // The binding has to be in place before connect, which already selects a route and a
            // source address.
            if (!made->sock.is_open() ||
                !net::applyBinding(made->sock.native_handle(), v6, remote)) {
                sockets_.erase(Key{app, dst, id});
                return false;
            }
            const asio::ip::udp::endpoint ep(remote, 0);
            made->sock.connect(Proto::endpoint(ep.data(), ep.size(), v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}), ec);
            if (ec) {
                sockets_.erase(Key{app, dst, id});
                return false;
            }
            slot = made;
            asio::co_spawn(made->strand, ReadReplies(made, write_), asio::detached);
        }
        s = slot;
    }
    s->lastUse.store(Clock::now().time_since_epoch().count());
    std::vector<std::uint8_t> req(8 + data.size(), 0);
    req[0] = v6 ? 128 : 8;
    wire::Store16(std::span(req), 6, seq);  // the kernel sets the identifier and the checksum
    std::copy(data.begin(), data.end(), req.begin() + 8);
    // MSG_DONTWAIT makes a full send buffer return false instead of blocking the caller.
    return ::send(s->sock.native_handle(), req.data(), req.size(), MSG_DONTWAIT) >= 0;
}

// Only requests count as use, replies don't. A socket last sent through at 10 s survives a call at
// 40 s and goes at the first call after that.
void IcmpEcho::Reap(Clock::time_point now) {
    std::vector<std::shared_ptr<Socket>> idle;
    {
        std::lock_guard lk(mu_);
        for (auto it = sockets_.begin(); it != sockets_.end();) {
            const Clock::time_point last(Clock::duration(it->second->lastUse.load()));
            if (now - last > kIcmpIdleTimeout) {
                idle.push_back(it->second);
                it = sockets_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : idle) s->Close();
}

void IcmpEcho::Close() {
    std::map<Key, std::shared_ptr<Socket>> all;
    {
        std::lock_guard lk(mu_);
        // Set under the same lock as the swap, so no later Send can add a socket that nobody would
        // close.
        closed_ = true;
        all.swap(sockets_);
    }
    for (auto& [k, s] : all) s->Close();
}

}  // namespace tavro::tun
