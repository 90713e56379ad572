// The tunnel as the rest of the service sees it: TCP flows become SOCKS5 CONNECT streams, UDP
// flows UDP associations carried inside a stream, both through the session dialer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "q9/dialer_handle.hpp"
#include "q9/udp_adapter.hpp"

namespace tavro::q9 {

// What the dispatcher knows of a flow.
struct Metadata {
    enum class Network : int { TCP = 0, UDP = 1 };
    Network network = Network::TCP;
    std::optional<boost::asio::ip::address> dstIP;
    std::uint16_t dstPort = 0;
    std::string sourceAddr;  // "ip:port", IPv6 in brackets
    std::string targetAddr;  // "ip:port", IPv6 in brackets
    // A destination named rather than addressed (a local proxy client's domain): passed to the
    // tunnel as it is, so the far end resolves it. Used only when dstIP is absent.
    std::string dstHost;
};

// "tcp", "udp" or "network(N)".
std::string NetworkText(Metadata::Network n);
// "ip:port" (IPv6 in brackets) of the destination, "name:port" for a named one; empty without
// either.
std::string DestinationText(const Metadata& m);

class Proxy {
  public:
    using ErrorEventCallback =
        std::function<void(Error err, std::string network, std::string address)>;

    Proxy(std::string_view url, const std::vector<std::string>& addrs,
          DialerOptions opts = DefaultDialerOptions());

    // A TCP flow: the CONNECT stream, read and written with no further framing.
    asio::awaitable<Result<std::shared_ptr<MuxStream>>> DialContext(Metadata m);
    // A UDP flow: its datagram endpoint.
    asio::awaitable<Result<std::shared_ptr<streamToPacketConnAdapter>>> DialUDP(Metadata m);

    void SetErrorCallback(ErrorEventCallback f);

    bool IsHealthy() const { return dialer_.IsHealthy(); }
    VirtualConnStatus GetVirtualConnStatus() const { return dialer_.GetVirtualConnStatus(); }
    MultipathState GetMultipathState() const { return dialer_.GetMultipathState(); }
    void ForceCloseSessions();
    // Opens the tunnel session now rather than at the first flow, so its state (and the
    // "connected" it leads to) is known within a round trip of the VPN coming up.
    asio::awaitable<Result<void>> Connect() { return dialer_.Connect(); }
    void ResetHealth();
    void Close();
    const Dialer& dialer() const { return dialer_; }

  private:
    void reportDialError(std::string_view kind, const Error& err, const std::string& network,
                         const std::string& address);
    void fireError(const Error& err, const std::string& network, const std::string& address);

    Dialer dialer_;
    mutable std::shared_mutex errorCallbackMu_;
    ErrorEventCallback errorCallback_;
};

std::shared_ptr<Proxy> NewProxy(std::string_view url, const std::vector<std::string>& addrs,
                                DialerOptions opts = DefaultDialerOptions());

}  // namespace tavro::q9
