/*
 * Computes, writes and verifies the checksums of a packet described by a PacketView. Filling and
 * checking share the same two calculations, one over the IPv4 header and one over the transport
 * segment, so both follow one set of rules. The offsets come from the view, so it must describe
 * the very bytes passed with it.
 */
#include "tun/packet_checksum.hpp"

#include "tun/wire.hpp"

namespace tavro::tun {
namespace {

constexpr std::size_t kIpv4ChecksumAt = 10;

std::size_t ChecksumAt(const PacketView& v) {
    switch (v.transport) {
        case Transport::Tcp: return v.transportOffset + 16;
        case Transport::Udp: return v.transportOffset + 6;
        case Transport::Icmp: return v.transportOffset + 2;
        case Transport::Other: break;
    }
    // Offset 0 is no checksum field; callers rule out Transport::Other before they use the result.
    return 0;
}

bool HasPseudoHeader(const PacketView& v) {
    return !(v.transport == Transport::Icmp && v.family == Family::V4);
}

std::uint16_t PseudoSum(const PacketView& v) {
    if (!HasPseudoHeader(v)) return 0;
    return PseudoHeaderSum(v.src, v.dst, v.protocol, static_cast<std::uint32_t>(v.segmentSize()));
}

std::uint16_t Ipv4HeaderChecksum(std::span<const std::uint8_t> packet, const PacketView& v) {
    const auto header = packet.first(v.transportOffset);
    const std::uint16_t field = wire::Load16(packet, kIpv4ChecksumAt);
    // Adding the field's complement cancels the value already stored in the summed header: 0x1234
    // + 0xEDCB = 0xFFFF, which is zero in ones' complement. The field therefore need not be
    // cleared first.
    return static_cast<std::uint16_t>(~OnesAdd(OnesSum(header), static_cast<std::uint16_t>(~field)));
}

}  // namespace

std::uint16_t ComputeTransportChecksum(std::span<const std::uint8_t> packet, const PacketView& v,
                                       ChecksumMode mode) {
    if (v.transport == Transport::Other) return 0;
    const std::uint16_t pseudo = PseudoSum(v);
    if (mode == ChecksumMode::Partial) return pseudo;
    const std::uint16_t field = wire::Load16(packet, ChecksumAt(v));
    const auto segment = packet.subspan(v.transportOffset, v.segmentSize());
    const std::uint16_t sum =
        OnesAdd(OnesSum(segment, pseudo), static_cast<std::uint16_t>(~field));
    const auto checksum = static_cast<std::uint16_t>(~sum);
    // In UDP a zero field means that no checksum was sent; 0xFFFF is the other ones' complement
    // form of zero, so the receiver's sum still works out.
    if (v.transport == Transport::Udp && checksum == 0) return 0xFFFF;
    return checksum;
}

void FillChecksums(std::span<std::uint8_t> packet, const PacketView& v) {
    if (v.family == Family::V4) {
        wire::Store16(packet, kIpv4ChecksumAt, Ipv4HeaderChecksum(packet, v));
    }
    if (v.transport != Transport::Other) {
        wire::Store16(packet, ChecksumAt(v), ComputeTransportChecksum(packet, v, ChecksumMode::Full));
    }
}

bool ChecksumsValid(std::span<const std::uint8_t> packet, const PacketView& v, ChecksumMode mode) {
    if (v.family == Family::V4 &&
        !SameSum(Ipv4HeaderChecksum(packet, v), wire::Load16(packet, kIpv4ChecksumAt))) {
        return false;
    }
    if (v.transport == Transport::Other) return true;
    const std::uint16_t field = wire::Load16(packet, ChecksumAt(v));
    // Only in Full mode does zero mean an absent checksum; in Partial mode the field holds a
    // pseudo-header sum and is compared like any other value.
    if (mode == ChecksumMode::Full && v.transport == Transport::Udp && field == 0) {
        return v.family == Family::V4;
    }
    return SameSum(ComputeTransportChecksum(packet, v, mode), field);
}

}  // namespace tavro::tun
