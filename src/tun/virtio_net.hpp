// The virtio-net header in front of every packet of a device opened with IFF_VNET_HDR: the
// offload metadata (checksum still to be completed, segmentation of a large packet). The layout
// is that of <linux/virtio_net.h>'s struct virtio_net_hdr, defined here so the packet path builds
// and is tested on every platform. Fields are in host byte order, the device's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tun/checksum.hpp"
#include "tun/packet.hpp"

namespace tavro::tun {

inline constexpr std::size_t kVirtioNetHeaderSize = 10;

namespace virtio {
inline constexpr std::uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kDataValid = 2;  // VIRTIO_NET_HDR_F_DATA_VALID
inline constexpr std::uint8_t kRscInfo = 4;    // VIRTIO_NET_HDR_F_RSC_INFO

inline constexpr std::uint8_t kGsoNone = 0;    // VIRTIO_NET_HDR_GSO_NONE
inline constexpr std::uint8_t kGsoTcpV4 = 1;   // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr std::uint8_t kGsoTcpV6 = 4;   // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr std::uint8_t kGsoUdpL4 = 5;   // VIRTIO_NET_HDR_GSO_UDP_L4
inline constexpr std::uint8_t kGsoEcn = 0x80;  // VIRTIO_NET_HDR_GSO_ECN
}  // namespace virtio

struct VirtioNetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = virtio::kGsoNone;
    std::uint16_t hdrLen = 0;      // headers in front of the first segment's payload
    std::uint16_t gsoSize = 0;     // payload bytes per segment
    std::uint16_t csumStart = 0;   // where the checksummed bytes begin
    std::uint16_t csumOffset = 0;  // where, from csumStart, the checksum field lies

    bool needsCsum() const { return (flags & virtio::kNeedsCsum) != 0; }
    std::uint8_t gsoKind() const { return gsoType & static_cast<std::uint8_t>(~virtio::kGsoEcn); }
    // How the packet's transport checksum field is to be read and adjusted.
    ChecksumMode checksumMode() const {
        return needsCsum() ? ChecksumMode::Partial : ChecksumMode::Full;
    }

    friend bool operator==(const VirtioNetHeader&, const VirtioNetHeader&) = default;
};

// The header at the start of `bytes`. Refuses (BadVirtioHeader) fewer than 10 bytes, unknown
// flags and segmentation kinds other than none, TCPv4, TCPv6 and UDP_L4.
std::expected<VirtioNetHeader, PacketError> ParseVirtioNetHeader(std::span<const std::uint8_t> bytes);

void EncodeVirtioNetHeader(const VirtioNetHeader& h,
                           std::span<std::uint8_t, kVirtioNetHeaderSize> out);

// Checks the header against the packet behind it: the checksum field it names lies inside the
// packet (and for TCP and UDP is exactly their checksum field, which is what a rewrite adjusts);
// segmentation is asked only of a packet of the matching kind, with a segment size and a partial
// checksum, and an ECN mark only of TCP.
std::expected<void, PacketError> ValidateVirtioNetHeader(const VirtioNetHeader& h,
                                                         const PacketView& v);

}  // namespace tavro::tun
