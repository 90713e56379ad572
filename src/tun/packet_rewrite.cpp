/*
 * Swaps the endpoints of a TCP or UDP packet in place and corrects its checksums by the difference
 * alone, without reading the payload. The old words come from the PacketView and the new ones from
 * the arguments; both are laid out alike, and UpdateChecksum takes the pair. The view is brought
 * into line at the end, so a later rewrite starts from the right old values. The result is correct
 * only if the view and the packet's bytes agree on entry.
 */
#include "tun/packet_rewrite.hpp"

#include <algorithm>
#include <array>

#include "tun/wire.hpp"

namespace tavro::tun {
namespace {

constexpr std::size_t kIpv4ChecksumAt = 10;

// Addresses, then ports, as consecutive big-endian words: the words a rewrite changes, in one
// buffer so one adjustment covers them.
struct Words {
    // Room for two IPv6 addresses and two ports: 2 * 16 + 4 = 36. IPv4 uses the first 2 * 4 + 4 =
    // 12 bytes.
    std::array<std::uint8_t, 36> bytes{};
    std::size_t addressBytes = 0;

    Words(const Endpoint& src, const Endpoint& dst) {
        // Both addresses must be of one family, as the source's size also decides where the
        // destination and the ports go.
        const std::size_t n = src.ip.size();
        std::ranges::copy(src.ip.span(), bytes.begin());
        std::ranges::copy(dst.ip.span(), bytes.begin() + n);
        addressBytes = 2 * n;
        bytes[addressBytes] = static_cast<std::uint8_t>(src.port >> 8);
        bytes[addressBytes + 1] = static_cast<std::uint8_t>(src.port);
        bytes[addressBytes + 2] = static_cast<std::uint8_t>(dst.port >> 8);
        bytes[addressBytes + 3] = static_cast<std::uint8_t>(dst.port);
    }
    std::span<const std::uint8_t> addresses() const { return {bytes.data(), addressBytes}; }
    std::span<const std::uint8_t> all() const { return {bytes.data(), addressBytes + 4}; }
};

}  // namespace

bool RewriteEndpoints(std::span<std::uint8_t> packet, PacketView& v, const Endpoint& src,
                      const Endpoint& dst, ChecksumMode mode) {
    // A packet shorter than the view says is refused too, before any byte is written.
    if ((!v.isTcp() && !v.isUdp()) || packet.size() < v.size || src.ip.family != v.family || dst.ip.family != v.family) {
        return false;
    }
    const Words before(v.source(), v.destination());
    const Words after(src, dst);

    const std::size_t n = src.ip.size();
    const std::size_t srcAt = v.family == Family::V4 ? 12 : 8;
    std::ranges::copy(src.ip.span(), packet.begin() + srcAt);
    std::ranges::copy(dst.ip.span(), packet.begin() + srcAt + n);
    if (v.family == Family::V4) {
        // This checksum covers the IP header only, so the ports stay out of the adjustment.
        const std::uint16_t hc = wire::Load16(packet, kIpv4ChecksumAt);
        wire::Store16(packet, kIpv4ChecksumAt,
                      UpdateChecksum(hc, ChecksumMode::Full, before.addresses(), after.addresses()));
    }

    const std::size_t t = v.transportOffset;
    wire::Store16(packet, t, src.port);
    wire::Store16(packet, t + 2, dst.port);
    const std::size_t checkAt = t + (v.isTcp() ? 16 : 6);
    const std::uint16_t field = wire::Load16(packet, checkAt);
    // Adjusting an absent checksum would turn the zero into a wrong but present one, and the
    // receiver would drop the packet.
    const bool noUdpChecksum =
        v.isUdp() && v.family == Family::V4 && mode == ChecksumMode::Full && field == 0;
    if (!noUdpChecksum) {
        std::uint16_t updated = mode == ChecksumMode::Full
                                    ? UpdateChecksum(field, mode, before.all(), after.all())
                                    : UpdateChecksum(field, mode, before.addresses(), after.addresses());
        // A result of zero would read as no checksum, so its other ones' complement form is
        // stored.
        if (v.isUdp() && mode == ChecksumMode::Full && updated == 0) updated = 0xFFFF;
        wire::Store16(packet, checkAt, updated);
    }

    v.src = src.ip;
    v.dst = dst.ip;
    v.srcPort = src.port;
    v.dstPort = dst.port;
    return true;
}

}  // namespace tavro::tun
