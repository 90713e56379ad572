/*
 * Builds, parses, prints and hashes the packet path's addresses. Text goes through the system's
 * inet_pton and inet_ntop, and an endpoint prints through its address, so the two text forms
 * agree.
 */
#include "tun/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tavro::tun {

IpAddr IpAddr::V4(std::span<const std::uint8_t, 4> b) {
    IpAddr a;
    // Bytes 4 to 15 keep their zero from the initializer; equality and the hash cover all sixteen,
    // so they must not vary.
    std::ranges::copy(b, a.bytes.begin());
    return a;
}

IpAddr IpAddr::V6(std::span<const std::uint8_t, 16> b) {
    IpAddr a;
    a.family = Family::V6;
    std::ranges::copy(b, a.bytes.begin());
    return a;
}

IpAddr IpAddr::V4(std::uint32_t hostOrder) {
    // The highest byte goes first: 0x01020304 becomes 1, 2, 3, 4.
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(hostOrder >> 24),
                                        static_cast<std::uint8_t>(hostOrder >> 16),
                                        static_cast<std::uint8_t>(hostOrder >> 8),
                                        static_cast<std::uint8_t>(hostOrder)};
    return V4(b);
}

std::optional<IpAddr> ParseIp(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    std::array<std::uint8_t, 16> buf{};
    if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
        return IpAddr::V4(std::span<const std::uint8_t, 4>(buf.data(), 4));
    }
    if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return IpAddr::V6(buf);
    return std::nullopt;
}

std::string ToString(const IpAddr& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    const int af = a.family == Family::V4 ? AF_INET : AF_INET6;
    if (inet_ntop(af, a.bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

std::string ToString(const Endpoint& e) {
    if (e.ip.family == Family::V6) return fmt::format("[{}]:{}", ToString(e.ip), e.port);
    return fmt::format("{}:{}", ToString(e.ip), e.port);
}

std::size_t Hash(const Endpoint& e) noexcept {
    // Two 64-bit halves of the address and the port through a multiply-xorshift mix: cheap, and
    // every input bit reaches the bucket index.
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, e.ip.bytes.data(), 8);
    std::memcpy(&hi, e.ip.bytes.data() + 8, 8);
    std::uint64_t h = lo * 0x9e3779b97f4a7c15ULL;
    // The family fills the low byte and the port the bits above it: port 80 on IPv4 gives 80 * 256
    // + 4 = 20484.
    h ^= (hi + (std::uint64_t{e.port} << 8 | static_cast<std::uint64_t>(e.ip.family))) *
         0xc2b2ae3d27d4eb4fULL;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

}  // namespace tavro::tun
