/*
 * Completes addresses with the default tunnel port, hands them out in rotation and creates session
 * identifiers.
 */
#include "q9/addrs.hpp"

#include <openssl/rand.h>

#include <chrono>

#include <fmt/format.h>

#include "q9/codec/socks5.hpp"

namespace tavro::q9 {

std::string normalizeAddr(std::string_view text) {
    if (text.empty()) return {};
    if (SplitHostPort(text)) return std::string(text);
    // Text that SplitHostPort rejects ends up here. "[::1]" only gets the port appended, whereas a
    // bare "::1" is bracketed below to keep its colons apart from the port.
    if (text.find(':') == std::string_view::npos || text.front() == '[') {
        return fmt::format("{}:{}", text, kDefaultTunnelPort);
    }
    return fmt::format("[{}]:{}", text, kDefaultTunnelPort);
}

std::vector<std::string> normalizeAddrs(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) {
        auto n = normalizeAddr(a);
        if (!n.empty()) out.push_back(std::move(n));
    }
    return out;
}

std::string AddrRing::nextAddr() {
    if (addrs_.empty()) return {};
    // The atomic increment gives concurrent callers distinct counts; no other data depends on it,
    // so relaxed order suffices. With three addresses, a counter at 4 selects index 5 % 3 = 2.
    auto n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    return addrs_[n % addrs_.size()];
}

std::string generateSessionID() {
    unsigned char b[8];
    // Without random bytes the identifier falls back to the clock in hexadecimal. Normally it is
    // 16 digits, zero-padded per byte.
    if (RAND_bytes(b, sizeof b) != 1) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return fmt::format("{:x}", ns);
    }
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

}  // namespace tavro::q9
