/*
 * Turns a captured flow into a connection plus the route that explains it. Both dial methods
 * follow the same path: destination address to text, a check for the virtual resolver, the rule
 * decision, then one branch per target. Failures are returned as values through Failed with the
 * route attached, so the caller also learns which rule applied to a refused flow. The proxy is
 * fixed at construction; changing it takes a new object.
 */
#include "tun/splited_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "net/direct_dialer.hpp"
#include "net/tcp_stream_conn.hpp"
#include "net/udp_datagram_conn.hpp"
#include "tun/dns_stream_conn.hpp"
#include "tun/q9_conns.hpp"

namespace tavro::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kDirectUdpBuffer = 1 << 20;

std::string IpText(const FlowMetadata& m) { return m.dstIP ? m.dstIP->to_string() : std::string(); }

template <class Conn>
DialResult<Conn> Failed(Error e, Route r) {
    return std::unexpected(DialFailure{std::move(e), std::move(r)});
}

}  // namespace

// A kind K with section S gives "K,S"; an empty section gives just "K", without a trailing comma.
std::string RuleText(const rules::Explanation& e) {
    if (e.fallback) return "MATCH";
    if (e.section.empty()) return e.ruleKind;
    return e.ruleKind + "," + e.section;
}

SplitedProxy::SplitedProxy(std::shared_ptr<q9::Proxy> proxy, SplitDeps deps)
    : proxy_(std::move(proxy)), deps_(std::move(deps)) {
    // newDnsConn gets no such default, which is why both dial methods test it before calling.
    if (!deps_.decide) deps_.decide = [](std::string_view ip) { return rules::Explain(ip); };
}

// The dial methods branch on this target text: "PROXY" and "DIRECT" have a branch, and whatever
// else comes back ends as a rejected connection.
Route SplitedProxy::Decide(std::string_view ip) const {
    auto e = deps_.decide(ip);
    return {std::string(rules::TargetText(e.target)), RuleText(e)};
}

asio::awaitable<DialResult<net::StreamConn>> SplitedProxy::DialContext(
    FlowMetadata m, std::chrono::steady_clock::time_point deadline) {
    using R = DialResult<net::StreamConn>;
    const std::string ip = IpText(m);
    const std::string network = q9::NetworkText(m.network);
    const std::string address = q9::DestinationText(m);
    log::Debug("[route][tcp] dial {}, ip={}", address, ip);
    // Tested ahead of the rules, so no address rule can send resolver traffic to the tunnel or the
    // physical network.
    if (ip == kVirtualResolver) {
        log::Debug("[route][tcp] tunVirtualDNS detected, creating DNS handler (using UDP method)");
        Route route{"DNS", "DNS"};
        if (!deps_.newDnsConn) co_return Failed<net::StreamConn>(Error("DNS handler not available"), route);
        auto pc = deps_.newDnsConn();
        if (!pc) co_return Failed<net::StreamConn>(pc.error(), route);
        co_return R(Dialed<net::StreamConn>{NewPacketConnToConn(std::move(*pc)), route});
    }
    Route route = Decide(ip);
    log::Debug("[route][tcp][{}] conn connecting with target {}", ip, route.target);
    if (route.target == "PROXY") {
        if (!proxy_) co_return Failed<net::StreamConn>(Error("no proxy registered"), route);
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        // The first side to complete cancels the other: index 0 holds the dial's result, error
        // values included, and index 1 means the deadline came first. as_tuple makes the wait
        // return its error code rather than throw, since || treats an exception as a failed side
        // and goes on waiting for the other.
        auto which = co_await (proxy_->DialContext(m) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1) co_return Failed<net::StreamConn>(Error("i/o timeout"), route);
        auto s = std::get<0>(std::move(which));
        if (!s) co_return Failed<net::StreamConn>(s.error(), route);
        co_return R(Dialed<net::StreamConn>{WrapTunnelStream(std::move(*s)), route});
    }
    if (route.target == "DIRECT") {
        // DialDirect takes a duration, so the absolute deadline becomes the time left, cut to
        // whole milliseconds: 2500.9 ms gives 2500, and 0.7 ms gives 0, which counts as timed out
        // before any dial.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return Failed<net::StreamConn>(Error("i/o timeout"), route);
        auto sock = co_await net::DialDirect(network, address, left);
        if (!sock) co_return Failed<net::StreamConn>(sock.error(), route);
        co_return R(Dialed<net::StreamConn>{std::make_shared<net::TcpStreamConn>(std::move(*sock)), route});
    }
    co_return Failed<net::StreamConn>(Error("connection rejected"), route);
}

asio::awaitable<DialResult<net::DatagramConn>> SplitedProxy::DialUDP(FlowMetadata m) {
    using R = DialResult<net::DatagramConn>;
    const std::string ip = IpText(m);
    log::Debug("[route][udp] dial ip={}", ip);
    if (ip == kVirtualResolver) {
        log::Debug("[route][udp] tunVirtualDNS detected, creating DNS handler");
        Route route{"DNS", "DNS"};
        if (!deps_.newDnsConn) co_return Failed<net::DatagramConn>(Error("DNS handler not available"), route);
        auto pc = deps_.newDnsConn();
        if (!pc) co_return Failed<net::DatagramConn>(pc.error(), route);
        co_return R(Dialed<net::DatagramConn>{std::move(*pc), route});
    }
    log::Debug("[route][udp] addr={}", q9::DestinationText(m));
    Route route = Decide(ip);
    if (route.target == "PROXY") {
        if (!proxy_) co_return Failed<net::DatagramConn>(Error("no proxy registered"), route);
        auto a = co_await proxy_->DialUDP(m);
        if (!a) co_return Failed<net::DatagramConn>(a.error(), route);
        co_return R(Dialed<net::DatagramConn>{WrapTunnelDatagrams(std::move(*a)), route});
    }
    if (route.target == "DIRECT") {
        // Port 0 lets the system pick the local port. The destination is not passed in, and no
        // deadline applies on this path.
        auto sock = net::ListenDirectDatagram(co_await asio::this_coro::executor,
                                              q9::NetworkText(m.network), ":0");
        if (!sock) co_return Failed<net::DatagramConn>(sock.error(), route);
        // The default receive buffer overflows under a fast sender before the flow's reader
        // gets a turn.
        boost::system::error_code ec;
        // A refused size is left unread in ec, and the flow runs with the buffer it had. The
        // request is for 1 << 20, or 1,048,576 bytes.
        sock->set_option(asio::socket_base::receive_buffer_size(kDirectUdpBuffer), ec);
        sock->set_option(asio::socket_base::send_buffer_size(kDirectUdpBuffer), ec);
        co_return R(Dialed<net::DatagramConn>{std::make_shared<net::UdpDatagramConn>(std::move(*sock)), route});
    }
    co_return Failed<net::DatagramConn>(Error("connection rejected"), route);
}

}  // namespace tavro::tun
