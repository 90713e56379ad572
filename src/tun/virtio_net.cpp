/*
 * Converts the 10-byte virtio-net header between device bytes and a struct, and checks it against
 * the packet it precedes. Parsing refuses what can be judged from the header alone, while
 * validation also needs the packet view to tell whether offsets, lengths and segmentation kind
 * fit. Every refusal here is the same BadVirtioHeader error.
 */
#include "tun/virtio_net.hpp"

#include <cstring>

namespace tavro::tun {
namespace {

// Copies in host byte order, unlike wire::Load16, and memcpy allows any alignment. The caller must
// have checked the length.
std::uint16_t LoadHost16(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

void StoreHost16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}

std::unexpected<PacketError> Bad() { return std::unexpected(PacketError::BadVirtioHeader); }

}  // namespace

std::expected<VirtioNetHeader, PacketError> ParseVirtioNetHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kVirtioNetHeaderSize) return Bad();
    VirtioNetHeader h{.flags = bytes[0],
                      .gsoType = bytes[1],
                      .hdrLen = LoadHost16(bytes, 2),
                      .gsoSize = LoadHost16(bytes, 4),
                      .csumStart = LoadHost16(bytes, 6),
                      .csumOffset = LoadHost16(bytes, 8)};
    constexpr std::uint8_t known = virtio::kNeedsCsum | virtio::kDataValid | virtio::kRscInfo;
    if ((h.flags & ~known) != 0) return Bad();
    // gsoKind() masks the ECN bit out first, so 0x81 passes as TCPv4 with ECN.
    switch (h.gsoKind()) {
        case virtio::kGsoNone:
        case virtio::kGsoTcpV4:
        case virtio::kGsoTcpV6:
        case virtio::kGsoUdpL4: break;
        default: return Bad();
    }
    return h;
}

void EncodeVirtioNetHeader(const VirtioNetHeader& h,
                           std::span<std::uint8_t, kVirtioNetHeaderSize> out) {
    out[0] = h.flags;
    out[1] = h.gsoType;
    StoreHost16(out, 2, h.hdrLen);
    StoreHost16(out, 4, h.gsoSize);
    StoreHost16(out, 6, h.csumStart);
    StoreHost16(out, 8, h.csumOffset);
}

std::expected<void, PacketError> ValidateVirtioNetHeader(const VirtioNetHeader& h,
                                                         const PacketView& v) {
    if (h.needsCsum()) {
        // Summed as size_t, so the largest fields give 65535 + 65535 + 2 = 131072 instead of
        // wrapping to a small value.
        if (std::size_t{h.csumStart} + h.csumOffset + 2 > v.size) return Bad();
        // The checksum field lies 16 bytes into a TCP header and 6 into a UDP one.
        if ((v.isTcp() || v.isUdp()) &&
            (h.csumStart != v.transportOffset || h.csumOffset != (v.isTcp() ? 16 : 6))) {
            return Bad();
        }
    }
    if (h.hdrLen > v.size) return Bad();
    const std::uint8_t kind = h.gsoKind();
    if (kind == virtio::kGsoNone) {
        return (h.gsoType & virtio::kGsoEcn) == 0 ? std::expected<void, PacketError>{} : Bad();
    }
    // Each segment needs a checksum of its own, and a size of 0 could never divide the payload.
    if (!h.needsCsum() || h.gsoSize == 0) return Bad();
    const bool fits = (kind == virtio::kGsoTcpV4 && v.isTcp() && v.family == Family::V4) ||
                      (kind == virtio::kGsoTcpV6 && v.isTcp() && v.family == Family::V6) ||
                      (kind == virtio::kGsoUdpL4 && v.isUdp() &&
                       (h.gsoType & virtio::kGsoEcn) == 0);
    if (!fits) return Bad();
    return {};
}

}  // namespace tavro::tun
