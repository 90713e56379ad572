/*
 * Turns address text into IpAddr values and back, so that different spellings of one address end
 * up equal. ParseIp screens the text, has inet_pton read it through InetPton, and folds
 * IPv4-mapped IPv6 into plain IPv4. CanonicalText then picks its output form by the v6 flag
 * ParseIp left.
 */
#include "rules/address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace tavro::rules {

bool InetPton(int family, std::string_view text, void* out) {
    char buf[64];
    // At most 63 characters pass, which leaves room for the terminator inet_pton needs and a view
    // may lack.
    if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return inet_pton(family, buf, out) == 1;
}

std::optional<IpAddr> ParseIp(std::string_view text) {
    // 45 characters is the longest IPv6 text, six full groups followed by a full dotted IPv4 tail.
    if (text.empty() || text.size() > 45) return std::nullopt;
    bool colon = text.find(':') != std::string_view::npos;
    if (!colon) {
        for (char c : text) {
            if ((c < '0' || c > '9') && c != '.') return std::nullopt;
        }
    }
    IpAddr a;
    if (!colon) {
        if (!InetPton(AF_INET, text, a.bytes.data())) return std::nullopt;
        return a;
    }
    if (!InetPton(AF_INET6, text, a.bytes.data())) return std::nullopt;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
        std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
        std::memset(a.bytes.data() + 4, 0, 12);
        return a;
    }
    a.v6 = true;
    return a;
}

std::string IpAddr::CanonicalText() const {
    if (!v6) {
        // Every address query of a learned-address rule needs this text: built by hand, it
        // stays within the string's inline buffer and costs no formatting call.
        char buf[16];
        char* p = buf;
        for (int i = 0; i < 4; ++i) {
            if (i) *p++ = '.';
            unsigned v = bytes[i];
            if (v >= 100) *p++ = char('0' + v / 100);
            // Tests the whole value, not the digit, so the middle zero of 105 is kept.
            if (v >= 10) *p++ = char('0' + v / 10 % 10);
            *p++ = char('0' + v % 10);
        }
        return std::string(buf, p);
    }
    std::uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = std::uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    // Longest run of at least two zero words; the first one wins a tie.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    out.reserve(40);
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own increment adds the last step past the run. 2001:db8:0:0:1:0:0:1
            // becomes "2001:db8::1:0:0:1".
            i += bestLen - 1;
            continue;
        }
        // No separator at the start or right after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        fmt::format_to(std::back_inserter(out), "{:x}", w[i]);
    }
    return out;
}

}  // namespace tavro::rules
