// The local proxy: one port (the configured "socks5.listen_at") that speaks SOCKS5 and HTTP
// proxying, told apart by the first byte, and sends every request where the rule set says, the
// same as a captured flow. It works with the VPN off too (its PROXY requests then get a tunnel
// of their own). Its connections are listed beside the capture engine's, as inbound "local".
//
// Safety: a listen address beyond loopback is refused unless router mode is on, and then only
// loopback, private, unique-local and link-local sources are served. Optional credentials
// (user/password) guard both protocols. A client has kHandshakeTimeout to finish its greeting
// and request, a request header may be at most kMaxHeaderBytes, and an established connection
// with no byte either way for the relay's idle time is closed; each of these ends that one
// connection, never the listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "inbound/outbound.hpp"
#include "tun/connections.hpp"

namespace tavro::inbound {

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::chrono::seconds kDialTimeout{15};
// Client connections at once; one more is closed at once, so a flood cannot take every file
// descriptor the service has.
inline constexpr std::size_t kMaxConnections = 1024;
// Destinations one UDP association may talk to at once.
inline constexpr std::size_t kMaxUdpLegs = 256;

struct LocalProxyOptions {
    // Router mode: a non-loopback listen address is allowed, LAN sources only.
    bool routerMode = false;
    // Both empty: no authentication. Otherwise SOCKS5 user/password and HTTP Basic are required.
    std::string user, password;
    std::chrono::steady_clock::duration handshakeTimeout = kHandshakeTimeout;
    std::chrono::steady_clock::duration idleTimeout = std::chrono::minutes(10);
    std::size_t maxHeaderBytes = kMaxHeaderBytes;
    std::size_t maxConnections = kMaxConnections;
    // Serves a source address; by default net::IsLocalNetworkSource in router mode, loopback
    // otherwise.
    std::function<bool(const boost::asio::ip::address&)> sourceAllowed;
};

struct LocalProxyDeps {
    OutboundDeps outbound;
    std::shared_ptr<tun::ConnectionRegistry> connections;
    // Events for the desktop application ("local-proxy-error").
    std::function<void(std::string_view name, ojson data)> events;
    // Called now and then; the service closes an idle tunnel of the proxy's own with it.
    std::function<void()> sweep;
};

class LocalProxy : public std::enable_shared_from_this<LocalProxy> {
  public:
    static std::shared_ptr<LocalProxy> New(boost::asio::io_context& io, LocalProxyDeps deps,
                                           LocalProxyOptions options);
    ~LocalProxy();

    // Listens on "host:port" (port 0 picks one), closing the listener of a different address
    // first; the same address again keeps the listener as it is. A failure is logged and
    // pushed as "local-proxy-error" {"listen_at", "error"}, and leaves no listener.
    Result<void> Listen(const std::string& listenAt);
    // The listener's bound endpoint; none while not listening.
    std::optional<boost::asio::ip::tcp::endpoint> Bound() const;
    // Stops listening and ends every connection.
    void Close();

    struct Shared;

  private:
    LocalProxy(boost::asio::io_context& io, LocalProxyDeps deps, LocalProxyOptions options);
    Result<boost::asio::ip::tcp::endpoint> parseListenAt(const std::string& listenAt) const;
    void reportError(const std::string& listenAt, const std::string& error);

    boost::asio::io_context& io_;
    std::shared_ptr<Shared> shared_;
    mutable std::mutex mu_;
    std::string listenAt_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::optional<boost::asio::ip::tcp::endpoint> bound_;
};

}  // namespace tavro::inbound
