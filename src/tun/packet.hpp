// The IP packets the capture device hands over, read without trust: every field is checked
// against the bytes that are really there before it is used, and a packet that does not hold
// together is refused with the reason, so the engine can drop it and count drops by reason.
// Pure: bytes in, values out; a view points into the caller's buffer and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "tun/endpoint.hpp"

namespace tavro::tun {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpV6 = 58;

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kTcpHeaderSize = 20;
inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kIcmpHeaderSize = 8;

// Why a packet is refused. One counter per reason.
enum class PacketError : std::uint8_t {
    Empty,
    BadVersion,             // neither 4 nor 6
    TruncatedIpHeader,      // fewer bytes than the fixed IP header
    BadHeaderLength,        // IPv4 IHL under 5 or past the packet
    BadTotalLength,         // IP length field under the header or past the bytes read
    Fragment,               // see ParsePacket
    BadExtensionHeader,     // an IPv6 extension header cut short, or too many of them
    TruncatedTransport,     // fewer bytes than the TCP, UDP or ICMP header
    BadTcpDataOffset,       // data offset under 5 words or past the segment
    BadUdpLength,           // UDP length under 8 or past the datagram
    BadVirtioHeader,        // offload metadata that does not fit the packet (virtio_net.hpp)
};

std::string_view ToString(PacketError e);

enum class Transport : std::uint8_t {
    Tcp,
    Udp,
    Icmp,  // ICMPv4 or ICMPv6
    // AH, ESP, "no next header", SCTP and anything else: passed upward by protocol number only.
    Other,
};

namespace tcp_flags {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kUrg = 0x20;
inline constexpr std::uint8_t kEce = 0x40;
inline constexpr std::uint8_t kCwr = 0x80;
}  // namespace tcp_flags

struct TcpInfo {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint8_t headerSize = 0;  // data offset, in bytes
    std::uint16_t window = 0;
};

struct IcmpInfo {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // Identifier and sequence number: meaningful for echo request and reply only.
    std::uint16_t id = 0;
    std::uint16_t seq = 0;

    bool isEchoRequest(Family f) const { return code == 0 && type == (f == Family::V4 ? 8 : 128); }
    bool isEchoReply(Family f) const { return code == 0 && type == (f == Family::V4 ? 0 : 129); }
};

// A parsed packet. Offsets are into the parsed buffer; `size` may be smaller than the buffer when
// the device delivered trailing bytes past the IP length.
struct PacketView {
    Family family = Family::V4;
    IpAddr src;
    IpAddr dst;
    std::uint8_t protocol = 0;     // of the transport header, after any IPv6 extension headers
    std::uint8_t ttl = 0;          // hop limit for IPv6
    std::size_t transportOffset = 0;
    std::size_t size = 0;          // the whole packet by its IP length field
    Transport transport = Transport::Other;
    std::uint16_t srcPort = 0;     // TCP and UDP
    std::uint16_t dstPort = 0;
    TcpInfo tcp;
    IcmpInfo icmp;
    std::size_t payloadOffset = 0;  // past the TCP, UDP or ICMP header
    // To the end of the packet, except for UDP: to the end of the datagram by its own length.
    std::size_t payloadSize = 0;

    // The bytes the transport checksum covers: header and payload.
    std::size_t segmentSize() const { return payloadOffset + payloadSize - transportOffset; }
    Endpoint source() const { return {src, srcPort}; }
    Endpoint destination() const { return {dst, dstPort}; }
    bool isTcp() const { return transport == Transport::Tcp; }
    bool isUdp() const { return transport == Transport::Udp; }
};

// Parses an IPv4 or IPv6 packet and its TCP, UDP or ICMP header. IPv4 options are skipped by
// IHL; the IPv6 extension chain (hop-by-hop, routing, destination options, fragment) is walked
// to the transport header. Checksums are not verified here: a device packet with offload
// carries only a partial one.
//
// Fragments are refused, not reassembled: the device MTU is the local host's own, so its stack
// fragments nothing it sends through the device for TCP (path MTU discovery) and almost nothing
// for UDP; reassembly would cost a buffer per datagram in flight for traffic that does not occur
// in practice. An IPv6 "atomic fragment" (offset 0, no more fragments, RFC 6946) is a whole packet
// and is parsed as one.
std::expected<PacketView, PacketError> ParsePacket(std::span<const std::uint8_t> bytes);

}  // namespace tavro::tun
