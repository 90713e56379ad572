/*
 * Turns a requested destination into a stream or a UDP leg according to the rule verdict. Both
 * dial functions first ask Decide for a route and then branch on its target text: PROXY fetches a
 * proxy from the tunnel callback and dials through it, DIRECT opens a local socket, and any other
 * target fails without dialing. The route travels in successes and failures alike, so the caller
 * can report the deciding rule either way. No state is kept here between calls; the collaborators
 * come in through OutboundDeps.
 */
#include "inbound/outbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "net/direct_dialer.hpp"
#include "net/tcp_stream_conn.hpp"
#include "net/udp_datagram_conn.hpp"
#include "tun/q9_conns.hpp"
#include "tun/splited_proxy.hpp"

namespace tavro::inbound {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Conn appears only in the return type, so callers must name it; the route goes along so that a
// failure still tells which rule led to it.
template <class Conn>
tun::DialResult<Conn> failed(Error e, tun::Route r) {
    return std::unexpected(tun::DialFailure{std::move(e), std::move(r)});
}

// The name is filled in only when there is no address, while the text form is set in both cases:
// example.com:443 gives dstHost "example.com", an empty dstIP and targetAddr "example.com:443".
q9::Metadata metadataFor(const Destination& d, q9::Metadata::Network network) {
    q9::Metadata m;
    m.network = network;
    m.dstIP = d.ip;
    m.dstPort = d.port;
    if (!d.ip) m.dstHost = d.host;
    m.targetAddr = d.Text();
    return m;
}

// A DIRECT TCP connection: a name resolved by the resolver handed in (each address tried in
// turn within the time), else left to the direct dialer's system lookup.
asio::awaitable<Result<asio::ip::tcp::socket>> dialDirect(const OutboundDeps& deps,
                                                          const Destination& d,
                                                          std::chrono::milliseconds timeout) {
    if (d.ip || !deps.resolve) co_return co_await net::DialDirect("tcp", d.Text(), timeout);
    // One deadline spans the lookup and every attempt: with 10 s and a lookup of 3 s, the first
    // address gets about 7 s and each later one only what is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto addrs = co_await deps.resolve(d.host);
    if (!addrs) co_return std::unexpected(addrs.error());
    // Returned unchanged when the lookup succeeds with an empty list; otherwise each failed
    // attempt overwrites it and the caller sees the last error.
    Error last("no address");
    for (const auto& a : *addrs) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // ConnectAndRelay looks for "timeout" in the message to tell a timeout from other
        // failures, so this wording matters.
        if (left.count() <= 0) co_return fail("i/o timeout");
        auto sock = co_await net::DialDirect("tcp", EndpointText(a, d.port), left);
        if (sock) co_return sock;
        last = sock.error();
    }
    co_return std::unexpected(last);
}

}  // namespace

// The rules see the host text alone, without the port; for an address destination that is the
// address in text form.
tun::Route Decide(const OutboundDeps& deps, const Destination& d) {
    auto e = deps.decide ? deps.decide(d.host) : rules::Explain(d.host);
    return {std::string(rules::TargetText(e.target)), tun::RuleText(e)};
}

asio::awaitable<tun::DialResult<net::StreamConn>> DialStream(const OutboundDeps& deps,
                                                             const Destination& d,
                                                             std::chrono::milliseconds timeout,
                                                             std::shared_ptr<q9::Proxy>* keep) {
    using R = tun::DialResult<net::StreamConn>;
    tun::Route route = Decide(deps, d);
    log::Debug("[local-proxy] {} -> {} ({})", d.Text(), route.target, route.rule);
    if (route.target == "PROXY") {
        // A missing tunnel is a failure and does not fall through to DIRECT, so traffic ruled for
        // the tunnel does not leave by another way.
        if (!deps.tunnel) co_return failed<net::StreamConn>(Error("no tunnel available"), route);
        auto proxy = deps.tunnel();
        if (!proxy) co_return failed<net::StreamConn>(proxy.error(), route);
        // Handed over before the dial, so the caller's pointer is set even when the dial then
        // fails.
        if (keep) *keep = *proxy;
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        // The operator returns when one side finishes and cancels the other; index 0 is the dial,
        // index 1 the timer. With as_tuple the timer reports its error code as a value instead of
        // throwing.
        auto which = co_await ((*proxy)->DialContext(metadataFor(d, q9::Metadata::Network::TCP)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1) co_return failed<net::StreamConn>(Error("i/o timeout"), route);
        auto s = std::get<0>(std::move(which));
        if (!s) co_return failed<net::StreamConn>(s.error(), route);
        co_return R(tun::Dialed<net::StreamConn>{tun::WrapTunnelStream(std::move(*s)), route});
    }
    if (route.target == "DIRECT") {
        auto sock = co_await dialDirect(deps, d, timeout);
        if (!sock) co_return failed<net::StreamConn>(sock.error(), route);
        co_return R(tun::Dialed<net::StreamConn>{
            std::make_shared<net::TcpStreamConn>(std::move(*sock)), route});
    }
    // REJECT ends here, as does any target text other than the two above; callers recognise a
    // refusal by the route's target, not by this message.
    co_return failed<net::StreamConn>(Error("connection rejected"), route);
}

asio::awaitable<tun::DialResult<DatagramLeg>> DialDatagram(const OutboundDeps& deps,
                                                           const Destination& d,
                                                           std::shared_ptr<q9::Proxy>* keep) {
    using R = tun::DialResult<DatagramLeg>;
    tun::Route route = Decide(deps, d);
    log::Debug("[local-proxy] udp {} -> {} ({})", d.Text(), route.target, route.rule);
    if (route.target == "PROXY") {
        if (!deps.tunnel) co_return failed<DatagramLeg>(Error("no tunnel available"), route);
        auto proxy = deps.tunnel();
        if (!proxy) co_return failed<DatagramLeg>(proxy.error(), route);
        if (keep) *keep = *proxy;
        auto a = co_await (*proxy)->DialUDP(metadataFor(d, q9::Metadata::Network::UDP));
        if (!a) co_return failed<DatagramLeg>(a.error(), route);
        // Stays at the default endpoint for a name, which reaches the tunnel through the metadata
        // instead.
        asio::ip::udp::endpoint to;
        if (d.ip) to = {*d.ip, d.port};
        co_return R(tun::Dialed<DatagramLeg>{
            std::make_shared<DatagramLeg>(tun::WrapTunnelDatagrams(std::move(*a)), to), route});
    }
    if (route.target == "DIRECT") {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::udp::endpoint to;
        if (d.ip) {
            to = {*d.ip, d.port};
        } else if (deps.resolve) {
            auto addrs = co_await deps.resolve(d.host);
            if (!addrs) co_return failed<DatagramLeg>(addrs.error(), route);
            // Must be tested before front() below, which is undefined on an empty vector.
            if (addrs->empty()) co_return failed<DatagramLeg>(Error("lookup " + d.host + ": no address"), route);
            // Only the first address is used: sending a datagram gives no connect result that
            // could prompt a move to the next one, as dialDirect does for TCP.
            to = {addrs->front(), d.port};
        } else {
            asio::ip::udp::resolver resolver(ex);
            auto [ec, found] = co_await resolver.async_resolve(
                d.host, std::to_string(d.port), asio::as_tuple(asio::use_awaitable));
            if (ec || found.empty()) {
                co_return failed<DatagramLeg>(
                    Error(fmt::format("lookup {}: {}", d.host, ec ? ec.message() : "no address")),
                    route);
            }
            to = found.begin()->endpoint();
        }
        // The socket's family has to match the destination's, so an IPv6 address picks "udp6" and
        // an IPv4 one "udp4"; port 0 lets the system choose the local port.
        auto sock = net::ListenDirectDatagram(ex, to.address().is_v6() ? "udp6" : "udp4", ":0");
        if (!sock) co_return failed<DatagramLeg>(sock.error(), route);
        co_return R(tun::Dialed<DatagramLeg>{
            std::make_shared<DatagramLeg>(
                std::make_shared<net::UdpDatagramConn>(std::move(*sock)), to),
            route});
    }
    co_return failed<DatagramLeg>(Error("connection rejected"), route);
}

}  // namespace tavro::inbound
