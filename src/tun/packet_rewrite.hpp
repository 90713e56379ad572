// The NAT's in-place rewrite of a TCP or UDP packet's addresses and ports, with every checksum
// that covers them updated incrementally rather than recomputed over the payload.
#pragma once

#include <cstdint>
#include <span>

#include "tun/checksum.hpp"
#include "tun/endpoint.hpp"
#include "tun/packet.hpp"

namespace tavro::tun {

// Replaces source and destination of a parsed TCP or UDP packet and updates `v` to match. The
// IPv4 header checksum is always a full one; the transport field is adjusted in `mode`: in Full
// mode for the addresses and ports, in Partial mode for the addresses only (the ports are not
// part of the pseudo-header the field then holds). An IPv4 UDP packet sent without a checksum
// (zero) keeps none. Returns false, touching nothing, for another transport or when an endpoint
// is of another family than the packet.
[[nodiscard]] bool RewriteEndpoints(std::span<std::uint8_t> packet, PacketView& v,
                                    const Endpoint& src, const Endpoint& dst, ChecksumMode mode);

}  // namespace tavro::tun
