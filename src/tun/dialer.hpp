// What the capture engine hands every captured flow to: one outbound dialer, registered and
// replaced at run time (the split dispatcher around the current tunnel proxy). The engine reads
// the slot once per flow, so a replacement applies to new flows while old ones finish on theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/flow_conn.hpp"
#include "q9/proxy.hpp"

namespace tavro::tun {

using FlowMetadata = q9::Metadata;

// Where a flow went and why, for the live connection list.
struct Route {
    std::string target;  // "DIRECT", "PROXY", "REJECT" or "DNS"
    std::string rule;    // the deciding rule ("DOMAIN-SUFFIX,example.com"), "MATCH" for the fallback
};

template <class Conn>
struct Dialed {
    std::shared_ptr<Conn> conn;
    Route route;
};

// A dial failure also says where the flow was headed, so a refused flow is listed like any other.
struct DialFailure {
    Error error;
    Route route;
};

template <class Conn>
using DialResult = std::expected<Dialed<Conn>, DialFailure>;

class Dialer {
  public:
    virtual ~Dialer() = default;
    // A TCP flow; the engine completes the application's handshake only when this succeeds.
    virtual boost::asio::awaitable<DialResult<net::StreamConn>> DialContext(
        FlowMetadata m, std::chrono::steady_clock::time_point deadline) = 0;
    // A UDP flow.
    virtual boost::asio::awaitable<DialResult<net::DatagramConn>> DialUDP(FlowMetadata m) = 0;
    // Where a flow to `ip` would go, for traffic that is not dialed (ICMP echo).
    virtual Route Decide(std::string_view ip) const = 0;
    virtual std::string Addr() const = 0;
    virtual int Proto() const = 0;
};

// The engine's registered dialer: none until one is set, and none again after it is cleared, when
// new flows are refused.
class DialerSlot {
  public:
    void Set(std::shared_ptr<Dialer> d) { current_.store(std::move(d)); }
    std::shared_ptr<Dialer> Get() const { return current_.load(); }

  private:
    std::atomic<std::shared_ptr<Dialer>> current_;
};

}  // namespace tavro::tun
