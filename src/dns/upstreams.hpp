// The two upstreams of the virtual resolver, from the settings: the plain resolver for names
// that go direct (TAVRO_DIRECT_DNS) and the encrypted one reached through the tunnel
// (TAVRO_DOT_SERVER). Each upstream's own address is a rule of its own kind, so the queries to
// the first leave by the physical network and those to the second go through the tunnel.
#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"

namespace tavro::dns {

struct Upstreams {
    boost::asio::ip::udp::endpoint direct;
    std::string directText;  // "ip:port"
    std::string dotServer;   // "ip:port" as configured
};

// An "ip:port" (or a bare IP with `defaultPort`) as an endpoint; IPv6 in brackets.
Result<boost::asio::ip::udp::endpoint> ParseUpstream(std::string_view text, unsigned short defaultPort);

// Both upstreams from the settings. The direct one must be an address: the resolver is never
// resolved through itself.
Result<Upstreams> UpstreamsFromSettings();

// Adds the direct upstream's address as a DIRECT rule and the encrypted one's as a PROXY rule.
void AddUpstreamRules(const Upstreams& u);

}  // namespace tavro::dns
