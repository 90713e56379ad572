// Sockets that must leave through the physical network while the default routes point into the
// VPN device: DIRECT flows, the tunnel's own connections, the forced-direct speed test. Each one
// is bound to the current primary interface before it connects; a bind that fails fails the
// dial, because an unbound socket would loop back into the tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "net/interface.hpp"
#include "net/watcher.hpp"

namespace tavro::net {

// The routing mark of every direct socket while the engine runs; the host-network side's policy
// rule sends everything without it into the capture table.
inline constexpr uint32_t kDirectDialMark = 30;

// Process-wide binding defaults, kept current by the priority-3 primary-interface callback.
void SetDirectDialInterface(int index, std::string name);
int DirectDialIndex();
std::string DirectDialName();
uint32_t DirectDialMark();
// While the capture engine runs, every direct socket also carries the mark (Linux): the capture
// routes live in a policy table that marked sockets skip, so they keep every route of the main
// table (LAN, container bridges, another VPN) and never loop into the device. A mark that cannot
// be set then fails the dial.
void SetDirectSocketMarking(bool on);
bool DirectSocketMarking();

// Process start: mark 30, the current primary interface, and the priority-3 callback.
void InitDirectDial(Watcher& watcher, InterfaceSource& source);

// Only global unicast destinations are bound: private, loopback, link-local, multicast,
// broadcast and unspecified ones follow the system routes.
bool isGlobalUnicast(const boost::asio::ip::address& a);

// Marks the socket (when marking is on) and binds it to the direct-dial interface when the
// destination is eligible (no remote means a listener, which is eligible). Binding to nothing
// (index 0) is not an error.
Result<void> applyBinding(int fd, bool ipv6, const std::optional<boost::asio::ip::address>& remote);
// The interface binding itself: SO_BINDTODEVICE on Linux, IP_BOUND_IF / IPV6_BOUND_IF on macOS.
Result<void> bindToInterface(int fd, bool ipv6, unsigned index);

// Connects to "host:port" over "tcp", "tcp4" or "tcp6", trying each resolved address in turn
// until `timeout` has passed in all.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialDirect(
    std::string network, std::string address, std::chrono::milliseconds timeout);

// A datagram endpoint on `localAddress` (":0" for any port) over "udp", "udp4" or "udp6".
Result<boost::asio::ip::udp::socket> ListenDirectDatagram(const boost::asio::any_io_executor& ex,
                                                          std::string network,
                                                          std::string localAddress);

// "host:port" or "[v6]:port" split into its parts.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace tavro::net
