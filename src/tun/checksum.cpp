#include "tun/checksum.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace tavro::tun {
namespace {

std::uint16_t Fold(std::uint64_t sum) {
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Native-order sum: one's-complement addition commutes with byte swapping (RFC 1071 §2(B)), so
// words are loaded as they lie and only the folded result is put into wire order.
std::uint16_t NativeSum(const std::uint8_t* p, std::size_t n) {
    std::uint64_t sum = 0;
    std::uint64_t carry = 0;
    const auto add = [&](std::uint64_t w) {
        sum += w;
        carry += sum < w;
    };
    const auto load = [&]<class Word>(Word) {
        Word w;
        std::memcpy(&w, p, sizeof w);
        p += sizeof w;
        n -= sizeof w;
        return w;
    };
    while (n >= 8) add(load(std::uint64_t{}));
    if (n >= 4) add(load(std::uint32_t{}));
    if (n >= 2) add(load(std::uint16_t{}));
    if (n == 1) {
        // The odd byte is the high half of a word padded with zero, wherever it lies in memory.
        const std::array<std::uint8_t, 2> last{*p, 0};
        std::uint16_t w;
        std::memcpy(&w, last.data(), 2);
        add(w);
    }
    // The carries out of bit 63 wrap around into bit 0.
    return OnesAdd(Fold(sum), Fold(carry));
}

std::uint16_t ToWireOrder(std::uint16_t native) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::uint16_t>((native >> 8) | (native << 8));
    }
    return native;
}

}  // namespace

std::uint16_t OnesSum(std::span<const std::uint8_t> data, std::uint16_t initial) {
    return OnesAdd(initial, ToWireOrder(NativeSum(data.data(), data.size())));
}

std::uint16_t PseudoHeaderSum(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                              std::uint32_t length) {
    std::uint16_t s = OnesSum(src.span());
    s = OnesSum(dst.span(), s);
    s = OnesAdd(s, protocol);
    s = OnesAdd(s, static_cast<std::uint16_t>(length >> 16));
    return OnesAdd(s, static_cast<std::uint16_t>(length & 0xFFFF));
}

std::uint16_t AdjustSum(std::uint16_t sum, std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after) {
    const auto removed = static_cast<std::uint16_t>(~OnesSum(before));
    return OnesSum(after, OnesAdd(sum, removed));
}

std::uint16_t UpdateChecksum(std::uint16_t field, ChecksumMode mode,
                             std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after) {
    if (mode == ChecksumMode::Partial) return AdjustSum(field, before, after);
    return static_cast<std::uint16_t>(~AdjustSum(static_cast<std::uint16_t>(~field), before, after));
}

}  // namespace tavro::tun
