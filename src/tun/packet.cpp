/*
 * Turns raw bytes into a PacketView or the reason for refusing them. ParsePacket picks the IP
 * parser by the version nibble; that parser fills in the addresses, the protocol, the transport
 * offset and the packet size. ParseTransport then sees only the bytes within that size, so
 * trailing bytes from the device never count as payload. Each length is checked before the reads
 * and subtractions that depend on it, so the order of the checks matters.
 */
#include "tun/packet.hpp"

#include "tun/wire.hpp"

namespace tavro::tun {
namespace {

using Bytes = std::span<const std::uint8_t>;
using wire::Load16;
using wire::Load32;

// Next-header values the IPv6 walk steps over. Any other value ends the chain and becomes the
// transport protocol.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragmentHeader = 44;
constexpr std::uint8_t kDestinationOptions = 60;
// A chain longer than this is an attack, not a packet: real stacks send two or three.
constexpr int kMaxExtensionHeaders = 8;

std::expected<void, PacketError> ParseIpv4(Bytes b, PacketView& v) {
    if (b.size() < kIpv4HeaderSize) return std::unexpected(PacketError::TruncatedIpHeader);
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24, with 4 bytes of
    // options.
    const std::size_t ihl = std::size_t{b[0] & 0x0Fu} * 4;
    if (ihl < kIpv4HeaderSize || ihl > b.size()) return std::unexpected(PacketError::BadHeaderLength);
    const std::size_t total = Load16(b, 2);
    if (total < ihl || total > b.size()) return std::unexpected(PacketError::BadTotalLength);
    const std::uint16_t frag = Load16(b, 6);
    // 0x2000 is "more fragments" and 0x1FFF the offset, so first, middle and last fragments are
    // all caught. "Don't fragment" (0x4000) is not tested and passes.
    if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return std::unexpected(PacketError::Fragment);
    v.family = Family::V4;
    v.ttl = b[8];
    v.protocol = b[9];
    v.src = IpAddr::V4(b.subspan<12, 4>());
    v.dst = IpAddr::V4(b.subspan<16, 4>());
    v.transportOffset = ihl;
    v.size = total;
    return {};
}

std::expected<void, PacketError> ParseIpv6(Bytes b, PacketView& v) {
    if (b.size() < kIpv6HeaderSize) return std::unexpected(PacketError::TruncatedIpHeader);
    // A zero payload length announces a jumbogram, which no device of ours carries.
    const std::size_t payload = Load16(b, 4);
    if (payload == 0 || kIpv6HeaderSize + payload > b.size()) {
        return std::unexpected(PacketError::BadTotalLength);
    }
    v.family = Family::V6;
    v.ttl = b[7];
    v.src = IpAddr::V6(b.subspan<8, 16>());
    v.dst = IpAddr::V6(b.subspan<24, 16>());
    v.size = kIpv6HeaderSize + payload;
    const Bytes pkt = b.first(v.size);

    std::uint8_t next = b[6];
    std::size_t at = kIpv6HeaderSize;
    // `at` never exceeds pkt.size(), which keeps the subtractions below from wrapping. Eight
    // extension headers are accepted and a ninth is refused.
    for (int seen = 0;; ++seen) {
        if (next != kHopByHop && next != kRouting && next != kDestinationOptions &&
            next != kFragmentHeader) {
            break;
        }
        if (seen == kMaxExtensionHeaders || pkt.size() - at < 8) {
            return std::unexpected(PacketError::BadExtensionHeader);
        }
        std::size_t len = 8;
        if (next == kFragmentHeader) {
            const std::uint16_t off = Load16(pkt, at + 2);
            // The mask covers the 13-bit offset and the "more fragments" bit but not the two
            // reserved bits. 0x0000 passes as an atomic fragment, while 0x0001, a first fragment,
            // is refused.
            if ((off & 0xFFF9) != 0) return std::unexpected(PacketError::Fragment);
        } else {
            // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
            len = (std::size_t{pkt[at + 1]} + 1) * 8;
            if (len > pkt.size() - at) return std::unexpected(PacketError::BadExtensionHeader);
        }
        // Must be read before `at` moves, since the type of the following header is stored in the
        // current one.
        next = pkt[at];
        at += len;
    }
    v.protocol = next;
    // May equal the packet size when nothing follows the last extension header; ParseTransport
    // then gets an empty span and its size checks refuse TCP, UDP and ICMP.
    v.transportOffset = at;
    return {};
}

std::expected<void, PacketError> ParseTransport(Bytes pkt, PacketView& v) {
    const Bytes t = pkt.subspan(v.transportOffset);
    // ICMP must match the IP family: protocol 1 inside IPv6, or 58 inside IPv4, ends up as
    // Transport::Other.
    const bool icmp = v.protocol == (v.family == Family::V4 ? kProtoIcmp : kProtoIcmpV6);
    if (v.protocol == kProtoTcp) {
        if (t.size() < kTcpHeaderSize) return std::unexpected(PacketError::TruncatedTransport);
        // The upper nibble counts 32-bit words: 0x50 gives 5 * 4 = 20 bytes, 0x80 gives 32. The
        // most it can give is 60, so the narrowing to headerSize loses nothing.
        const std::size_t off = std::size_t{t[12]} / 16 * 4;
        if (off < kTcpHeaderSize || off > t.size()) {
            return std::unexpected(PacketError::BadTcpDataOffset);
        }
        v.transport = Transport::Tcp;
        v.srcPort = Load16(t, 0);
        v.dstPort = Load16(t, 2);
        v.tcp = {.seq = Load32(t, 4),
                 .ack = Load32(t, 8),
                 .flags = t[13],
                 .headerSize = static_cast<std::uint8_t>(off),
                 .window = Load16(t, 14)};
        v.payloadOffset = v.transportOffset + off;
    } else if (v.protocol == kProtoUdp) {
        if (t.size() < kUdpHeaderSize) return std::unexpected(PacketError::TruncatedTransport);
        const std::size_t len = Load16(t, 4);
        // A UDP length of zero is refused here too, as it is below the header size.
        if (len < kUdpHeaderSize || len > t.size()) return std::unexpected(PacketError::BadUdpLength);
        v.transport = Transport::Udp;
        v.srcPort = Load16(t, 0);
        v.dstPort = Load16(t, 2);
        v.payloadOffset = v.transportOffset + kUdpHeaderSize;
        // Bytes past the UDP length are padding, not datagram.
        v.payloadSize = len - kUdpHeaderSize;
        // Returns early because the assignment at the end would replace the datagram's own length
        // with the rest of the packet.
        return {};
    } else if (icmp) {
        if (t.size() < kIcmpHeaderSize) return std::unexpected(PacketError::TruncatedTransport);
        v.transport = Transport::Icmp;
        v.icmp = {.type = t[0], .code = t[1], .id = Load16(t, 4), .seq = Load16(t, 6)};
        v.payloadOffset = v.transportOffset + kIcmpHeaderSize;
    } else {
        // Ports stay zero, and the payload starts at the transport header itself.
        v.transport = Transport::Other;
        v.payloadOffset = v.transportOffset;
    }
    // Can't wrap, as each branch has kept payloadOffset within the packet. A 60-byte IPv4 packet
    // with 20 bytes of IP header and 32 of TCP leaves 60 - 52 = 8.
    v.payloadSize = v.size - v.payloadOffset;
    return {};
}

}  // namespace

// The strings are literals, so the returned view stays valid. A value outside the enumeration
// gives "unknown".
std::string_view ToString(PacketError e) {
    switch (e) {
        case PacketError::Empty: return "empty";
        case PacketError::BadVersion: return "bad IP version";
        case PacketError::TruncatedIpHeader: return "truncated IP header";
        case PacketError::BadHeaderLength: return "bad IP header length";
        case PacketError::BadTotalLength: return "bad IP total length";
        case PacketError::Fragment: return "fragment";
        case PacketError::BadExtensionHeader: return "bad IPv6 extension header";
        case PacketError::TruncatedTransport: return "truncated transport header";
        case PacketError::BadTcpDataOffset: return "bad TCP data offset";
        case PacketError::BadUdpLength: return "bad UDP length";
        case PacketError::BadVirtioHeader: return "bad virtio-net header";
    }
    return "unknown";
}

std::expected<PacketView, PacketError> ParsePacket(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(PacketError::Empty);
    PacketView v;
    std::expected<void, PacketError> ip;
    switch (bytes[0] >> 4) {
        case 4: ip = ParseIpv4(bytes, v); break;
        case 6: ip = ParseIpv6(bytes, v); break;
        default: return std::unexpected(PacketError::BadVersion);
    }
    if (!ip) return std::unexpected(ip.error());
    // Runs only after the IP parser has succeeded, which guarantees v.size fits in the buffer. On
    // failure the partly filled view is discarded and only the reason returned.
    if (auto t = ParseTransport(bytes.first(v.size), v); !t) return std::unexpected(t.error());
    return v;
}

}  // namespace tavro::tun
