/*
 * Assembles complete IP packets in a caller's buffer: UDP datagrams, ICMP echo replies and TCP
 * resets. Frame checks the sizes, places the payload and the IP header, and hands back a
 * PacketView; each builder then writes its own transport header, completes the view and ends with
 * FillChecksums, which works from both the bytes and the view. That call has to come last, because
 * the checksums cover the fields written before it. Frame's errors are passed on unchanged.
 */
#include "tun/packet_build.hpp"

#include <algorithm>
#include <cstring>

#include "tun/packet.hpp"
#include "tun/packet_checksum.hpp"
#include "tun/wire.hpp"

namespace tavro::tun {
namespace {

using wire::Store16;
using wire::Store32;

std::size_t IpHeaderSize(Family f) { return f == Family::V4 ? kIpv4HeaderSize : kIpv6HeaderSize; }

// Writes the IP header and the payload behind a zeroed transport header of `header` bytes, and
// returns the packet's view with the checksum still to fill.
std::expected<PacketView, BuildError> Frame(std::span<std::uint8_t> out, const IpAddr& src,
                                            const IpAddr& dst, std::uint8_t protocol,
                                            std::span<const std::uint8_t> payload,
                                            std::size_t header = 8) {
    // The three checks run before the first write, so a refused packet leaves `out` as it was.
    if (src.family != dst.family) return std::unexpected(BuildError::FamilyMismatch);
    const Family f = src.family;
    const std::size_t ip = IpHeaderSize(f);
    const std::size_t segment = header + payload.size();
    // The IPv4 length field counts its own header, the IPv6 one does not. With a 20-byte IPv4
    // header the segment may take 65535 - 20 = 65515 bytes, so a UDP payload may take 65507; over
    // IPv6 the segment may take all 65535.
    const std::size_t limit = f == Family::V4 ? 0xFFFF - ip : 0xFFFF;
    if (segment > limit) return std::unexpected(BuildError::TooLarge);
    if (out.size() < ip + segment) return std::unexpected(BuildError::BufferTooSmall);

    // The payload first: it may already lie in `out`, received there by the caller.
    std::uint8_t* body = out.data() + ip + header;
    // memmove, since source and target may overlap. Zeroing the headers first would wipe a payload
    // that starts inside the header area.
    if (payload.data() != body && !payload.empty()) std::memmove(body, payload.data(), payload.size());
    // Clears stale bytes of a reused buffer; the builders rely on it for fields they never write,
    // such as the ICMP code and the TCP window.
    std::fill_n(out.begin(), ip + header, std::uint8_t{0});
    if (f == Family::V4) {
        out[0] = 0x45;
        Store16(out, 2, static_cast<std::uint16_t>(ip + segment));
        Store16(out, 6, 0x4000);  // don't fragment; the identification then does not matter
        out[8] = kDefaultHopLimit;
        out[9] = protocol;
        std::ranges::copy(src.span(), out.begin() + 12);
        std::ranges::copy(dst.span(), out.begin() + 16);
    } else {
        Store32(out, 0, 0x60000000);
        // A UDP payload of 100 bytes gives 108 here, but 128 in the IPv4 total length, which
        // includes the 20-byte header.
        Store16(out, 4, static_cast<std::uint16_t>(segment));
        out[6] = protocol;
        out[7] = kDefaultHopLimit;
        std::ranges::copy(src.span(), out.begin() + 8);
        std::ranges::copy(dst.span(), out.begin() + 24);
    }

    PacketView v;
    v.family = f;
    v.src = src;
    v.dst = dst;
    v.protocol = protocol;
    v.ttl = kDefaultHopLimit;
    v.transportOffset = ip;
    v.payloadOffset = ip + header;
    v.payloadSize = payload.size();
    v.size = ip + segment;
    return v;
}

}  // namespace

std::expected<std::size_t, BuildError> BuildUdpPacket(std::span<std::uint8_t> out,
                                                      const Endpoint& src, const Endpoint& dst,
                                                      std::span<const std::uint8_t> payload) {
    auto v = Frame(out, src.ip, dst.ip, kProtoUdp, payload);
    if (!v) return std::unexpected(v.error());
    v->transport = Transport::Udp;
    v->srcPort = src.port;
    v->dstPort = dst.port;
    const std::size_t t = v->transportOffset;
    Store16(out, t, src.port);
    Store16(out, t + 2, dst.port);
    // Header and payload together; Frame has already held this sum to 16 bits, so the cast loses
    // nothing.
    Store16(out, t + 4, static_cast<std::uint16_t>(v->segmentSize()));
    FillChecksums(out, *v);
    return v->size;
}

std::expected<std::size_t, BuildError> BuildIcmpEchoReply(std::span<std::uint8_t> out,
                                                          const IpAddr& src, const IpAddr& dst,
                                                          std::uint16_t id, std::uint16_t seq,
                                                          std::span<const std::uint8_t> data) {
    const bool v4 = src.family == Family::V4;
    // The protocol follows the source's family alone; a destination of the other family is refused
    // inside Frame.
    auto v = Frame(out, src, dst, v4 ? kProtoIcmp : kProtoIcmpV6, data);
    if (!v) return std::unexpected(v.error());
    v->transport = Transport::Icmp;
    const std::size_t t = v->transportOffset;
    out[t] = v4 ? 0 : 129;
    Store16(out, t + 4, id);
    Store16(out, t + 6, seq);
    v->icmp = {.type = out[t], .code = 0, .id = id, .seq = seq};
    FillChecksums(out, *v);
    return v->size;
}

std::expected<std::size_t, BuildError> BuildTcpReset(std::span<std::uint8_t> out,
                                                     const Endpoint& src, const Endpoint& dst,
                                                     std::uint32_t seq, std::uint32_t ack) {
    auto v = Frame(out, src.ip, dst.ip, kProtoTcp, {}, kTcpHeaderSize);
    if (!v) return std::unexpected(v.error());
    v->transport = Transport::Tcp;
    v->srcPort = src.port;
    v->dstPort = dst.port;
    const std::size_t t = v->transportOffset;
    Store16(out, t, src.port);
    Store16(out, t + 2, dst.port);
    Store32(out, t + 4, seq);
    Store32(out, t + 8, ack);
    // The header length in 32-bit words goes in the upper four bits: 20 bytes give 5, stored as
    // 0x50.
    out[t + 12] = (kTcpHeaderSize / 4) << 4;
    out[t + 13] = tcp_flags::kRst | tcp_flags::kAck;
    v->tcp = {.seq = seq, .ack = ack, .flags = out[t + 13],
              .headerSize = static_cast<std::uint8_t>(kTcpHeaderSize), .window = 0};
    FillChecksums(out, *v);
    return v->size;
}

}  // namespace tavro::tun
