/*
 * Opens TCP and UDP sockets that leave by the primary network interface. InitDirectDial fills the
 * process-wide index, name and mark and has the watcher refresh the interface; applyBinding reads
 * them for each new socket. DialDirect resolves an address and tries its endpoints in turn under
 * one deadline, while ListenDirectDatagram opens a socket on a local address. Both apply the
 * binding after opening the socket and before connect or bind.
 */
#include "net/direct_dialer.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tavro::net {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::atomic<int> g_index{0};
std::atomic<uint32_t> g_mark{0};
std::atomic<bool> g_marking{false};
std::mutex g_nameMu;
std::string g_name;

std::string errnoText(int e) {
    return std::strerror(e);
}

}  // namespace

// The lock keeps two writers from pairing the index of one interface with the name of another.
// DirectDialIndex reads without it, so a reader may briefly see the new index before the new name.
void SetDirectDialInterface(int index, std::string name) {
    std::lock_guard lk(g_nameMu);
    g_index.store(index);
    g_name = std::move(name);
}

int DirectDialIndex() {
    return g_index.load();
}

std::string DirectDialName() {
    std::lock_guard lk(g_nameMu);
    return g_name;
}

uint32_t DirectDialMark() {
    return g_mark.load();
}

void SetDirectSocketMarking(bool on) {
    g_marking.store(on);
}

bool DirectSocketMarking() {
    return g_marking.load();
}

void InitDirectDial(Watcher& watcher, InterfaceSource& source) {
    g_mark.store(kDirectDialMark);
    if (auto primary = GetPrimaryInterface(source)) {
        SetDirectDialInterface(primary->Index, primary->Name);
    }
    watcher.WatchPrimaryInterfaceChange(
        3, [](const Interface& iface) { SetDirectDialInterface(iface.Index, iface.Name); });
}

// Decides which destinations are tied to the interface. It is narrower than the usual meaning of
// the name: private IPv4 and unique local IPv6 addresses are excluded too.
bool isGlobalUnicast(const address& a) {
    if (auto v4 = asIPv4(a)) {
        auto b = v4->to_bytes();
        bool broadcast = v4->to_uint() == 0xffffffffu;
        return !v4->is_unspecified() && !v4->is_loopback() && !v4->is_multicast() &&
               !isLinkLocal(*v4) && !isPrivate(*v4) && !broadcast && b[0] != 0;
    }
    auto v6 = a.to_v6();
    auto b = v6.to_bytes();
    // The mask ignores the lowest bit, so first bytes 0xfc and 0xfd both match: 0xfd & 0xfe is
    // 0xfc.
    bool uniqueLocal = (b[0] & 0xfe) == 0xfc;  // fc00::/7
    return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast() && !v6.is_link_local() &&
           !uniqueLocal;
}

Result<void> bindToInterface(int fd, bool ipv6, unsigned index) {
#ifdef __APPLE__
    // IP_BOUND_IF (25) / IPV6_BOUND_IF (125) take the interface index.
    int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int option = ipv6 ? IPV6_BOUND_IF : IP_BOUND_IF;
    unsigned value = index;
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
        return failf("bind to interface {}: {}", index, errnoText(errno));
    }
    return {};
#else
    // SO_BINDTODEVICE restricts the route lookup to the device itself, so a more specific route
    // through another interface cannot pull the socket away.
    (void)ipv6;
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(index, name) == nullptr) {
        return failf("bind to interface {}: {}", index, errnoText(errno));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                     static_cast<socklen_t>(std::strlen(name))) != 0) {
        return failf("bind to interface {}: {}", name, errnoText(errno));
    }
    return {};
#endif
}

// Marking comes before the look at the remote, so sockets to local destinations carry the mark as
// well. A mark that cannot be set fails the call.
Result<void> applyBinding(int fd, bool ipv6, const std::optional<address>& remote) {
#ifdef __linux__
    if (g_marking.load()) {
        const uint32_t mark = g_mark.load() != 0 ? g_mark.load() : kDirectDialMark;
        if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
            return failf("mark socket {}: {}", mark, errnoText(errno));
        }
    }
#endif
    // Loopback, link-local and private destinations are left to the routing table, since the
    // primary interface may not lead to them. With no remote given, the binding goes ahead.
    if (remote && !isGlobalUnicast(*remote)) return {};
    unsigned index = static_cast<unsigned>(DirectDialIndex());
    // Index 0 stands for no interface, so the name gets a try; if that finds none either, the
    // socket stays unbound and the call still succeeds.
    if (index == 0) {
        std::string name = DirectDialName();
        if (!name.empty()) index = ::if_nametoindex(name.c_str());
    }
    if (index == 0) return {};
    return bindToInterface(fd, ipv6, index);
}

// Splits at the last colon: "[::1]:443" gives "::1" and "443", while "::1:443" is refused because
// its host part "::1" still holds a colon without brackets. Host and port may come back empty, and
// the port is not checked here.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return failf("address {}: missing port in address", address);
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return failf("address {}: missing ']' in address", address);
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return failf("address {}: too many colons in address", address);
    }
    return std::make_pair(std::string(host), std::string(port));
}

asio::awaitable<Result<tcp::socket>> DialDirect(std::string network, std::string address,
                                                std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto fail_ = [&](std::string_view why) {
        return Result<tcp::socket>(failf("dial {} {}: {}", network, address, why));
    };
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
        co_return fail_("unknown network " + network);
    }
    auto hp = splitHostPort(address);
    if (!hp) co_return std::unexpected(hp.error());
    // Fixed once for the whole dial, so time spent resolving or on earlier addresses is gone for
    // later ones: of 3 s, a first address refused after 2 s leaves 1 s for the second.
    auto deadline = std::chrono::steady_clock::now() + timeout;

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(hp->first, ec);
    if (!ec) {
        unsigned long port = 0;
        try {
            port = std::stoul(hp->second);
        } catch (const std::exception&) {
            // Out of range on purpose, so text that is not a number ends at the check below. A
            // literal host therefore needs a numeric port, while the resolver may also be given a
            // service name.
            port = 70000;
        }
        if (port > 65535) co_return fail_("invalid port");
        endpoints.emplace_back(literal, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second,
                                                              asio::as_tuple(asio::use_awaitable));
        if (rec) co_return fail_(rec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    std::erase_if(endpoints, [&](const tcp::endpoint& e) {
        return (network == "tcp4" && !e.address().is_v4()) ||
               (network == "tcp6" && !e.address().is_v6());
    });
    if (endpoints.empty()) co_return fail_("no suitable address found");

    std::string lastError = "no suitable address found";
    for (const auto& ep : endpoints) {
        if (std::chrono::steady_clock::now() >= deadline) co_return fail_("i/o timeout");
        tcp::socket sock(ex);
        sock.open(ep.protocol(), ec);
        if (ec) co_return fail_("socket: " + ec.message());
        // The binding has to be in place before the connect, which is when the system picks route
        // and source address. If it fails, the dial ends rather than trying the next address.
        auto bound = applyBinding(sock.native_handle(), ep.address().is_v6(), ep.address());
        if (!bound)
            co_return std::unexpected(
                wrap(fmt::format("dial {} {}", network, address), bound.error()));
        asio::steady_timer timer(ex, deadline);
        // as_tuple makes a refused connect an ordinary result that ends the wait at once. Thrown
        // as an exception, it would count as a failure for ||, which would then go on waiting for
        // the timer.
        auto which = co_await (sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1) co_return fail_("i/o timeout");
        auto [cec] = std::get<0>(which);
        if (!cec) co_return std::move(sock);
        lastError = "connect: " + cec.message();
    }
    co_return fail_(lastError);
}

Result<udp::socket> ListenDirectDatagram(const asio::any_io_executor& ex, std::string network,
                                         std::string localAddress) {
    if (network != "udp" && network != "udp4" && network != "udp6") {
        return failf("listen {} {}: unknown network", network, localAddress);
    }
    auto hp = splitHostPort(localAddress);
    if (!hp) return std::unexpected(hp.error());
    unsigned long port = 0;
    try {
        port = hp->second.empty() ? 0 : std::stoul(hp->second);
    } catch (const std::exception&) {
        port = 70000;
    }
    if (port > 65535) return failf("listen {} {}: invalid port", network, localAddress);

    boost::system::error_code ec;
    address host;
    bool any = hp->first.empty();
    if (!any) {
        host = asio::ip::make_address(hp->first, ec);
        if (ec) return failf("listen {} {}: {}", network, localAddress, ec.message());
    }
    udp::socket sock(ex);
    // With "udp" and no host, as in ":5353", the socket is IPv6 and also takes IPv4; if IPv6
    // cannot be opened, the same port is bound on the IPv4 any address instead.
    bool v6 = network == "udp6" || (network == "udp" && (any || host.is_v6()));
    if (network == "udp4" && !any && !host.is_v4()) {
        return failf("listen {} {}: address family mismatch", network, localAddress);
    }
    sock.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec && network == "udp" && any) {  // no IPv6 on this host: plain IPv4
        v6 = false;
        sock.open(udp::v4(), ec);
    }
    if (ec) return failf("listen {} {}: socket: {}", network, localAddress, ec.message());
    // This has to come before bind. "udp6" skips it and keeps the system's default.
    if (v6 && network == "udp") sock.set_option(asio::ip::v6_only(false), ec);
    // A datagram socket has no fixed remote, so the interface binding applies whatever
    // destinations it is used for later.
    auto bound = applyBinding(sock.native_handle(), v6, std::nullopt);
    if (!bound)
        return std::unexpected(
            wrap(fmt::format("listen {} {}", network, localAddress), bound.error()));
    address local =
        any ? (v6 ? address(asio::ip::address_v6::any()) : address(asio::ip::address_v4::any()))
            : host;
    sock.bind(udp::endpoint(local, static_cast<unsigned short>(port)), ec);
    if (ec) return failf("listen {} {}: bind: {}", network, localAddress, ec.message());
    return sock;
}

}  // namespace tavro::net
