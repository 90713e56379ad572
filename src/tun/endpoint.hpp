// Addresses and endpoints as the packet path sees them: the raw network-order bytes of an IPv4
// or IPv6 address, compact and trivially copyable so flow keys hash and compare without
// allocation.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::tun {

enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

struct IpAddr {
    Family family = Family::V4;
    // Network order; an IPv4 address takes the first 4 bytes, the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr V4(std::span<const std::uint8_t, 4> b);
    static IpAddr V6(std::span<const std::uint8_t, 16> b);
    static IpAddr V4(std::uint32_t hostOrder);

    std::size_t size() const { return family == Family::V4 ? 4 : 16; }
    std::span<const std::uint8_t> span() const { return {bytes.data(), size()}; }

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

// "1.2.3.4" or "2001:db8::1"; nothing when the text is neither.
std::optional<IpAddr> ParseIp(std::string_view text);
std::string ToString(const IpAddr& a);

struct Endpoint {
    IpAddr ip;
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// "1.2.3.4:80" or "[2001:db8::1]:80".
std::string ToString(const Endpoint& e);

// A flow as the application sees it: its own endpoint and the one it talks to.
struct FlowKey {
    Endpoint src;
    Endpoint dst;

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

std::size_t Hash(const Endpoint& e) noexcept;

}  // namespace tavro::tun

template <>
struct std::hash<tavro::tun::Endpoint> {
    std::size_t operator()(const tavro::tun::Endpoint& e) const noexcept {
        return tavro::tun::Hash(e);
    }
};

template <>
struct std::hash<tavro::tun::FlowKey> {
    std::size_t operator()(const tavro::tun::FlowKey& k) const noexcept {
        std::size_t h = tavro::tun::Hash(k.src);
        return h ^ (tavro::tun::Hash(k.dst) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
