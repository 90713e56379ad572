// Packets the engine writes into the device itself: UDP replies from a flow's destination and
// ICMP echo replies. Written into a caller's buffer with complete checksums; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tun/endpoint.hpp"

namespace tavro::tun {

enum class BuildError : std::uint8_t {
    FamilyMismatch,  // source and destination of different families
    TooLarge,        // the packet would not fit its 16-bit length fields
    BufferTooSmall,
};

inline constexpr std::uint8_t kDefaultHopLimit = 64;

// Bytes in front of the payload of a packet built here: a caller that receives the payload
// straight into `out.subspan(HeaderRoom(...))` saves the copy.
constexpr std::size_t UdpHeaderRoom(Family f) { return (f == Family::V4 ? 20 : 40) + 8; }
constexpr std::size_t IcmpHeaderRoom(Family f) { return (f == Family::V4 ? 20 : 40) + 8; }

// An IPv4/UDP or IPv6/UDP packet from `src` to `dst` carrying `payload`; returns its size.
std::expected<std::size_t, BuildError> BuildUdpPacket(std::span<std::uint8_t> out,
                                                      const Endpoint& src, const Endpoint& dst,
                                                      std::span<const std::uint8_t> payload);

// An ICMP (v4) or ICMPv6 echo reply from `src` to `dst` with the request's identifier, sequence
// number and data; returns its size.
std::expected<std::size_t, BuildError> BuildIcmpEchoReply(std::span<std::uint8_t> out,
                                                          const IpAddr& src, const IpAddr& dst,
                                                          std::uint16_t id, std::uint16_t seq,
                                                          std::span<const std::uint8_t> data);

// A TCP reset (RST|ACK, no payload) from `src` to `dst`: the answer to a SYN whose destination
// could not be reached, so the application sees "connection refused" at once. `ack` is the
// SYN's sequence number plus one; returns the packet's size.
std::expected<std::size_t, BuildError> BuildTcpReset(std::span<std::uint8_t> out,
                                                     const Endpoint& src, const Endpoint& dst,
                                                     std::uint32_t seq, std::uint32_t ack);

}  // namespace tavro::tun
