// Big-endian field access at an offset the caller has already length-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavro::tun::wire {

// Shifting makes the result independent of the host's byte order: 0x12, 0x34 gives 0x1234.
inline std::uint16_t Load16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Bytes are widened before the shift, since 0x80 or more shifted by 24 would not fit a promoted
// int.
inline std::uint32_t Load32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline void Store16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// High half first: 0xC6120001 is stored as C6 12 00 01.
inline void Store32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    Store16(b, at, static_cast<std::uint16_t>(v >> 16));
    Store16(b, at + 2, static_cast<std::uint16_t>(v));
}

}  // namespace tavro::tun::wire
