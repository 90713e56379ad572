// Where a local proxy request goes: the same rule set as the capture engine, asked about the
// destination the client named. A name is matched as a name (no DNS answer has to be learned
// first), an address as an address. PROXY dials the tunnel (a name is passed to it as it is, so
// the far end resolves it), DIRECT dials out through the direct dialer, REJECT dials nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "inbound/socks5_codec.hpp"
#include "q9/proxy.hpp"
#include "rules/rules.hpp"
#include "tun/dialer.hpp"

namespace tavro::inbound {

struct OutboundDeps {
    // The rule decision for a name or address text; by default the rules in force.
    std::function<rules::Explanation(std::string_view)> decide;
    // The tunnel for PROXY requests; fails when there is none to be had.
    std::function<Result<std::shared_ptr<q9::Proxy>>()> tunnel;
    // The addresses of a DIRECT name (the service: the virtual resolver's side, so the direct
    // upstream answers); empty: the system resolver.
    std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>>(std::string)>
        resolve;
};

// The rule's route for a destination: target ("DIRECT", "PROXY", "REJECT") and deciding rule.
tun::Route Decide(const OutboundDeps& deps, const Destination& d);

// A TCP connection to `d` by the rules, within `timeout`. A refusal by rule is a failure whose
// route's target is "REJECT". `keep` receives the tunnel proxy a PROXY stream rides on, so the
// caller can hold it for the stream's life.
boost::asio::awaitable<tun::DialResult<net::StreamConn>> DialStream(
    const OutboundDeps& deps, const Destination& d, std::chrono::milliseconds timeout,
    std::shared_ptr<q9::Proxy>* keep = nullptr);

// One destination of a UDP association: the endpoint datagrams go out of, and the address they
// are sent to (a name is resolved once, when the leg is made; a tunnel association ignores it).
struct DatagramLeg {
    DatagramLeg(std::shared_ptr<net::DatagramConn> c, boost::asio::ip::udp::endpoint t)
        : conn(std::move(c)), to(t) {}
    std::shared_ptr<net::DatagramConn> conn;
    boost::asio::ip::udp::endpoint to;
};

// A datagram leg for `d` by the rules: a direct socket or a tunnel association.
boost::asio::awaitable<tun::DialResult<DatagramLeg>> DialDatagram(
    const OutboundDeps& deps, const Destination& d, std::shared_ptr<q9::Proxy>* keep = nullptr);

}  // namespace tavro::inbound
