// IP addresses as rules see them: IPv4-mapped IPv6 addresses are treated as IPv4 so that one
// network or learned text covers both spellings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::rules {

struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes

    std::uint32_t V4() const {
        return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
               (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
    }
    unsigned __int128 V6() const {
        unsigned __int128 v = 0;
        for (auto b : bytes) v = (v << 8) | b;
        return v;
    }
    // Dotted decimal for IPv4; RFC 5952 compressed lower-case text for IPv6.
    std::string CanonicalText() const;
};

// inet_pton over a view (`family` AF_INET or AF_INET6, `out` 4 or 16 bytes). A zero byte inside
// the text refuses it: inet_pton would stop there and read a shorter address.
bool InetPton(int family, std::string_view text, void* out);

// Accepts dotted-decimal IPv4 and textual IPv6 (no zone). Cheap rejection for names: a text
// without ':' that holds anything but digits and dots is never parsed.
std::optional<IpAddr> ParseIp(std::string_view text);

}  // namespace tavro::rules
