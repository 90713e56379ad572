// The capture engine over the Linux TUN device. One thread reads the device; TCP is terminated
// by the host's own kernel through a user-space NAT (nat.hpp) and a listener on the device
// address, UDP is relayed in user space flow by flow, ICMP echo to DIRECT destinations goes out
// through datagram ICMP sockets. Each flow goes to the registered dialer (DialerSlot) and its
// bytes are relayed on its own strand of the io context.
//
// Dial first: a new connection's SYN is held while the dialer connects; only when that
// succeeded does the SYN reach the listener and the application's handshake complete. A failed
// dial answers the SYN with a reset, so the application sees "connection refused" at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "tun/connections.hpp"
#include "tun/dialer.hpp"
#include "tun/stack.hpp"
#include "tun/tun_device_linux.hpp"

namespace tavro::tun {

// How long the dialer has for a new connection.
inline constexpr std::chrono::seconds kDialTimeout{5};
// A connection dialed for the application but never completed by it.
inline constexpr std::chrono::seconds kAcceptTimeout{30};
// Datagrams of one UDP flow waiting for its dial or for the socket; more are dropped. A burst of
// a fast sender (a video call, a bulk transfer over QUIC) fills a few hundred while the socket's
// send path catches up.
inline constexpr std::size_t kUdpQueueLimit = 512;

struct EngineOptions {
    DialerSlot* dialers = nullptr;              // required
    ConnectionRegistry* connections = nullptr;  // optional: the live connection list
    std::size_t natCapacity = 32768;
    std::size_t udpCapacity = 8192;
};

// Why the engine did not pass a packet on; counted per reason.
enum class Drop : std::uint8_t {
    Malformed,      // refused by the packet codec (see PacketError)
    Fragment,
    BadOffload,     // a virtio header that does not fit its packet
    Unsupported,    // a transport other than TCP, UDP and ICMP echo
    NoFlow,         // a TCP segment of no known connection (answered with a reset)
    TableFull,      // the NAT or UDP flow table is full (a SYN is answered with a reset)
    Multicast,      // UDP to a multicast or broadcast address
    UdpQueueFull,
    IcmpToProxy,    // echo to a destination that goes through the tunnel, which carries no ICMP
    IcmpFailed,     // no ICMP socket could be opened (or sent) for a DIRECT echo
    ChecksumSelfCheck,  // debug builds: a rewritten packet's checksum did not verify
    WriteFailed,
    kCount,
};
std::string_view ToString(Drop d);

struct EngineStats {
    std::uint64_t packetsIn = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t tcpFlows = 0;
    std::uint64_t udpFlows = 0;
    std::uint64_t refused = 0;  // connections answered with a reset after a failed dial
    std::array<std::uint64_t, static_cast<std::size_t>(Drop::kCount)> dropped{};
};

class Engine final : public Stack, public std::enable_shared_from_this<Engine> {
  public:
    static Result<std::shared_ptr<Engine>> Create(std::shared_ptr<LinuxTunDevice> device,
                                                  EngineOptions options,
                                                  boost::asio::io_context& io);
    ~Engine() override;

    void Pause() override;
    void Resume() override;
    void Destroy() override;

    EngineStats Stats() const;
    // Sockets and flows the engine holds right now (the stop check: none after Destroy).
    std::size_t OpenFlows() const;

    struct Impl;

  private:
    explicit Engine(std::shared_ptr<Impl> impl);
    // Shared with the flow tasks, which may finish after the engine object is gone.
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::tun
