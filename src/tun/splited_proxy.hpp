// The split dispatcher: every captured flow goes, by its destination address alone, to the DNS
// side (the virtual resolver 198.18.0.2), through the tunnel (PROXY), straight out of the
// physical network (DIRECT), or nowhere (REJECT). Domain rules reach it because the DNS side
// learns each answer's addresses as address rules before the application connects to them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "net/flow_conn.hpp"
#include "q9/proxy.hpp"
#include "rules/rules.hpp"
#include "tun/dialer.hpp"

namespace tavro::tun {

inline constexpr std::string_view kVirtualResolver = "198.18.0.2";

struct SplitDeps {
    // The rule decision for an address text; by default the rules in force.
    std::function<rules::Explanation(std::string_view ip)> decide;
    // A new endpoint of the DNS side; empty while there is none (flows to the resolver fail).
    std::function<Result<std::shared_ptr<net::DatagramConn>>()> newDnsConn;
};

class SplitedProxy final : public Dialer {
  public:
    SplitedProxy(std::shared_ptr<q9::Proxy> proxy, SplitDeps deps);

    boost::asio::awaitable<DialResult<net::StreamConn>> DialContext(
        FlowMetadata m, std::chrono::steady_clock::time_point deadline) override;
    boost::asio::awaitable<DialResult<net::DatagramConn>> DialUDP(FlowMetadata m) override;
    std::string Addr() const override { return "Proxy"; }
    int Proto() const override { return 10; }

    Route Decide(std::string_view ip) const override;
    const std::shared_ptr<q9::Proxy>& proxy() const { return proxy_; }

  private:
    std::shared_ptr<q9::Proxy> proxy_;
    SplitDeps deps_;
};

// "MATCH" when the fallback decided, else the deciding rule's kind and section.
std::string RuleText(const rules::Explanation& e);

}  // namespace tavro::tun
