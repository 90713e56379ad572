// Checksums of a parsed packet as a whole: computing them afresh for a packet built here, and
// recomputing them from scratch to check an incremental update (debug builds of the engine run
// every rewritten packet through the check).
#pragma once

#include <cstdint>
#include <span>

#include "tun/checksum.hpp"
#include "tun/packet.hpp"

namespace tavro::tun {

// The transport checksum field the packet should carry in `mode`, computed from scratch (the
// field's current value does not count). Full: complemented over pseudo-header and segment, with
// UDP's computed zero sent as 0xFFFF; Partial: the folded pseudo-header sum alone. ICMPv4 has no
// pseudo-header. Meaningless for Transport::Other.
std::uint16_t ComputeTransportChecksum(std::span<const std::uint8_t> packet, const PacketView& v,
                                       ChecksumMode mode);

// Writes the IPv4 header checksum (if any) and the Full transport checksum of a packet whose
// fields are all in place.
void FillChecksums(std::span<std::uint8_t> packet, const PacketView& v);

// True when the IPv4 header checksum (if any) and the transport checksum hold for `mode`. A zero
// IPv4 UDP checksum means "none" and holds; a zero IPv6 UDP checksum does not (RFC 8200 §8.1).
bool ChecksumsValid(std::span<const std::uint8_t> packet, const PacketView& v, ChecksumMode mode);

}  // namespace tavro::tun
