// ICMP echo (ping) to DIRECT destinations. Each (application address, destination, identifier)
// gets an unprivileged datagram ICMP socket, marked like every direct socket so it leaves through
// the physical network; the kernel answers only that socket's echoes, and each reply is written
// back to the application as an echo reply from the destination with its own identifier.
// Opening such a socket needs the process's group in net.ipv4.ping_group_range; where it is not,
// the echo is dropped and counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "tun/endpoint.hpp"

namespace tavro::tun {

// An echo socket nobody pinged through for this long is closed.
inline constexpr std::chrono::seconds kIcmpIdleTimeout{30};

class IcmpEcho : public std::enable_shared_from_this<IcmpEcho> {
  public:
    // `write` gets each reply as a whole IP packet for the device.
    using Writer = std::function<void(std::span<const std::uint8_t> packet)>;
    IcmpEcho(boost::asio::io_context& io, Writer write);
    ~IcmpEcho();

    // False when no socket could be opened or the request not sent.
    bool Send(const IpAddr& app, const IpAddr& dst, std::uint16_t id, std::uint16_t seq,
              std::span<const std::uint8_t> data);
    void Reap(std::chrono::steady_clock::time_point now);
    void Close();

    struct Socket;

  private:
    using Key = std::tuple<IpAddr, IpAddr, std::uint16_t>;
    boost::asio::io_context& io_;
    Writer write_;
    std::mutex mu_;
    std::map<Key, std::shared_ptr<Socket>> sockets_;
    bool closed_ = false;
};

}  // namespace tavro::tun
