// The tunnel server addresses a session dialer rotates through, and the session identifier every
// path of one session sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::q9 {

inline constexpr std::string_view kDefaultTunnelPort = "443";

// "host:port" kept as given; a bare host or "[v6]" gains ":443"; a bare IPv6 literal becomes
// "[v6]:443"; empty stays empty.
std::string normalizeAddr(std::string_view text);
// normalizeAddr of each, dropping empty results, order kept.
std::vector<std::string> normalizeAddrs(const std::vector<std::string>& list);

// Round-robin over the addresses, shared by session creation and path top-up so consecutive
// paths go to consecutive addresses. The first pick is index 1 (index 0 with one address).
class AddrRing {
public:
    explicit AddrRing(std::vector<std::string> addrs) : addrs_(std::move(addrs)) {}
    // Empty when there are no addresses.
    std::string nextAddr();
    const std::vector<std::string>& addrs() const { return addrs_; }

private:
    std::vector<std::string> addrs_;
    std::atomic<std::uint64_t> counter_{0};
};

// 16 lower-case hex digits from 8 random bytes; should the random source fail, the current Unix
// time in nanoseconds in lower-case hex.
std::string generateSessionID();

}  // namespace tavro::q9
