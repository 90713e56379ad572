// The Internet checksum (RFC 1071) over buffers and pseudo-headers, and its incremental update
// (RFC 1624, eqn. 3) for address and port rewrites. Values are the 16-bit words as read big-endian
// from the wire, held in host order.
#pragma once

#include <cstdint>
#include <span>

#include "tun/endpoint.hpp"

namespace tavro::tun {

// How a packet's transport checksum field is to be read.
enum class ChecksumMode : std::uint8_t {
    // A complete checksum: the complement of the sum over pseudo-header, header and payload.
    Full,
    // A device packet flagged "needs checksum": the field holds only the folded pseudo-header
    // sum, not complemented, and the kernel finishes it over the transport bytes later. So only
    // pseudo-header fields (addresses) move it, and it is adjusted uncomplemented.
    Partial,
};

// Folded one's-complement sum of `data` as big-endian 16-bit words (an odd last byte is padded
// with zero), added to `initial`. Not complemented. `data` must start on a word boundary of what
// it is summed into.
std::uint16_t OnesSum(std::span<const std::uint8_t> data, std::uint16_t initial = 0);

// One's-complement addition of two folded sums.
constexpr std::uint16_t OnesAdd(std::uint16_t a, std::uint16_t b) {
    std::uint32_t s = std::uint32_t{a} + b;
    return static_cast<std::uint16_t>((s & 0xFFFF) + (s >> 16));
}

// The checksum of a buffer: the complement of its sum. Zero over a buffer that holds a valid
// checksum of itself.
inline std::uint16_t InternetChecksum(std::span<const std::uint8_t> data) {
    return static_cast<std::uint16_t>(~OnesSum(data));
}

// Folded sum of the pseudo-header of a TCP, UDP or ICMPv6 segment of `length` bytes: for IPv4
// source, destination, protocol and 16-bit length (RFC 793); for IPv6 the same with a 32-bit
// length (RFC 8200 §8.1). Both addresses must be of one family.
std::uint16_t PseudoHeaderSum(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                              std::uint32_t length);

// A sum with the words `before` replaced by `after` (the same even length, word-aligned):
// sum + ~m + m'. This is the update of a Partial field, and of a Full one through its complement.
std::uint16_t AdjustSum(std::uint16_t sum, std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after);

// A field of `mode` after the covered words `before` became `after`: RFC 1624 eqn. 3,
// HC' = ~(~HC + ~m + m'), for Full; AdjustSum for Partial.
std::uint16_t UpdateChecksum(std::uint16_t field, ChecksumMode mode,
                             std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after);

// One's-complement zero has two forms (0x0000, 0xFFFF); folded sums compare equal across them.
constexpr bool SameSum(std::uint16_t a, std::uint16_t b) {
    return a == b || (a == 0 && b == 0xFFFF) || (a == 0xFFFF && b == 0);
}

}  // namespace tavro::tun
