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

// Writes the IP header and the payload behind the 8-byte transport header, and returns the
// packet's view with the checksum still to fill.
std::expected<PacketView, BuildError> Frame(std::span<std::uint8_t> out, const IpAddr& src,
                                            const IpAddr& dst, std::uint8_t protocol,
                                            std::span<const std::uint8_t> payload) {
    if (src.family != dst.family) return std::unexpected(BuildError::FamilyMismatch);
    const Family f = src.family;
    const std::size_t ip = IpHeaderSize(f);
    const std::size_t segment = 8 + payload.size();
    const std::size_t limit = f == Family::V4 ? 0xFFFF - ip : 0xFFFF;
    if (segment > limit) return std::unexpected(BuildError::TooLarge);
    if (out.size() < ip + segment) return std::unexpected(BuildError::BufferTooSmall);

    // The payload first: it may already lie in `out`, received there by the caller.
    std::uint8_t* body = out.data() + ip + 8;
    if (payload.data() != body && !payload.empty()) std::memmove(body, payload.data(), payload.size());
    std::fill_n(out.begin(), ip + 8, std::uint8_t{0});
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
    v.payloadOffset = ip + 8;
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
    Store16(out, t + 4, static_cast<std::uint16_t>(v->segmentSize()));
    FillChecksums(out, *v);
    return v->size;
}

std::expected<std::size_t, BuildError> BuildIcmpEchoReply(std::span<std::uint8_t> out,
                                                          const IpAddr& src, const IpAddr& dst,
                                                          std::uint16_t id, std::uint16_t seq,
                                                          std::span<const std::uint8_t> data) {
    const bool v4 = src.family == Family::V4;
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

}  // namespace tavro::tun
