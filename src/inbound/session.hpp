// What the two protocols of the local proxy share once a client has said where it wants to go:
// the listener's settings and collaborators, the set of live client connections (so closing the
// proxy ends them all), and the step that registers, dials by the rules, answers the client in
// its protocol and relays.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "inbound/local_proxy.hpp"
#include "net/tcp_stream_conn.hpp"

namespace tavro::inbound {

struct LocalProxy::Shared {
    LocalProxyDeps deps;
    LocalProxyOptions options;

    std::mutex mu;
    bool closed = false;
    std::uint64_t lastId = 0;
    std::map<std::uint64_t, std::function<void()>> live;

    // Keeps `closer` until the returned id is dropped; id 0 once closed or at the connection
    // limit (the caller ends).
    std::uint64_t AddLive(std::function<void()> closer);
    void DropLive(std::uint64_t id);
    void CloseAll();
    bool CredentialsRequired() const { return !options.user.empty() || !options.password.empty(); }
    // Constant-time comparison of what a client sent with the configured credentials.
    bool CredentialsMatch(std::string_view user, std::string_view password) const;
};

// One client connection, from the first byte on.
struct ClientConn {
    std::shared_ptr<net::TcpStreamConn> conn;
    std::string source;  // "ip:port", IPv6 in brackets
    boost::asio::ip::tcp::endpoint local;  // the listener address the client reached
    boost::asio::ip::tcp::endpoint remote;
    // Closes the connection unless the client has said where it wants to go in time; cancelled
    // once it has.
    std::shared_ptr<boost::asio::steady_timer> handshake;
    void HandshakeDone() const {
        if (handshake) handshake->cancel();
    }
};

// A client from beyond this machine (router mode) may not reach this machine's own loopback:
// services bound there trust it to mean "local". True for a loopback address or "localhost"
// asked for by a client that is not itself on loopback.
bool LoopbackFromOutside(const ClientConn& client, const Destination& d);

// The outcome of a dial, as the protocol answers it.
enum class DialOutcome { Connected, Rejected, Unreachable, TimedOut };

// Answers the client for an outcome; false when the answer could not be written.
using Answer = std::function<boost::asio::awaitable<bool>(DialOutcome)>;

// Registers the connection as inbound "local", dials `d` by the rules, answers, passes `early`
// (bytes the client sent after its request) on, and relays until either side ends.
boost::asio::awaitable<void> ConnectAndRelay(std::shared_ptr<LocalProxy::Shared> shared,
                                             ClientConn client, Destination d, Answer answer,
                                             std::span<const std::uint8_t> early = {});

boost::asio::awaitable<void> ServeSocks5(std::shared_ptr<LocalProxy::Shared> shared,
                                         ClientConn client);
boost::asio::awaitable<void> ServeHttp(std::shared_ptr<LocalProxy::Shared> shared,
                                       ClientConn client);

}  // namespace tavro::inbound
