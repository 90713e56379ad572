/*
 * Fills the rule kinds and answers their Match calls. Each Match first checks what the prepared
 * query holds: domain rules answer only names, the other kinds only addresses. Domain patterns go
 * into an index that several rules may share, each reading its own bit; learned addresses sit in
 * locked shards, networks become number ranges, and country rules call one process-wide lookup
 * function.
 */
#include "rules/rule.hpp"

#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include <arpa/inet.h>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "rules/geoip/geoip.hpp"

namespace tavro::rules {
namespace {

std::string countryFromDatabase(std::string_view ip) {
    return geoip::Country(ip);
}

std::atomic<CountryLookup> g_country{&countryFromDatabase};

}  // namespace

// The exchange does not wait for running matches, so one that already loaded the old function may
// still call it. Null is accepted and stops GEOIP rules from matching.
CountryLookup SetCountryLookup(CountryLookup lookup) {
    return g_country.exchange(lookup);
}

// ---- DomainRule ----

DomainRule::DomainRule(Target target, std::string section)
    : Rule(target, std::move(section)),
      index_(std::make_shared<DomainIndex>(false)),
      bit_(0),
      ownIndex_(true) {}

DomainRule::DomainRule(Target target, std::string section, std::shared_ptr<DomainIndex> index,
                       unsigned bit)
    : Rule(target, std::move(section)), index_(std::move(index)), bit_(bit), ownIndex_(false) {}

// Lower-cased because queries carry lower-cased names: "Example.COM" is stored as "example.com".
Result<void> DomainRule::AddPattern(std::string_view pattern) {
    std::string p;
    LowerInto(TrimSpace(pattern), p);
    if (p.empty()) {
        log::Debug("域名规则: 跳过空模式");
        return fail("空的域名模式");
    }
    if (p.find('.') == std::string::npos) {
        log::Debug("域名规则: 无效的域名模式 {:?}", p);
        return failf("无效的域名模式: {}", p);
    }
    index_->Add(p, bit_);
    // Counts accepted calls, not distinct patterns: the same name added twice counts 2.
    count_.fetch_add(1, std::memory_order_relaxed);
    return {};
}

bool DomainRule::Match(const Query& q) const {
    if (!q.IsName()) return false;
    // Rules sharing an index share one lookup per query: with hits 0b10, the rule at bit 1 matches
    // and the one at bit 0 does not.
    return (q.CachedHits(*index_) >> bit_) & 1u;
}

// ---- IpRule ----

void IpRule::AddIP(std::string_view text) {
    // Adding, removing and lookup must pick the shard by the same hash. The text is stored as
    // given, so it has to be the canonical form Match asks for.
    Shard& s = shards_[std::hash<std::string_view>{}(text) % kShards];
    std::unique_lock lock(s.mu);
    if (s.texts.emplace(text).second) count_.fetch_add(1, std::memory_order_release);
}

void IpRule::RemoveIP(std::string_view text) {
    Shard& s = shards_[std::hash<std::string_view>{}(text) % kShards];
    std::unique_lock lock(s.mu);
    auto it = s.texts.find(text);
    if (it == s.texts.end()) return;
    s.texts.erase(it);
    count_.fetch_sub(1, std::memory_order_release);
}

std::size_t IpRule::Count() const {
    return count_.load(std::memory_order_acquire);
}

void IpRule::Clear() {
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        // Subtracts this shard's size instead of storing zero: shards are emptied one by one, and
        // an address added meanwhile to one already done must stay counted.
        count_.fetch_sub(s.texts.size(), std::memory_order_release);
        s.texts.clear();
    }
}

bool IpRule::Contains(std::string_view text) const {
    const Shard& s = shards_[std::hash<std::string_view>{}(text) % kShards];
    std::shared_lock lock(s.mu);
    return s.texts.find(text) != s.texts.end();
}

bool IpRule::Match(const Query& q) const {
    // With nothing learned, the counter spares building the address text, hashing it and locking a
    // shard.
    if (!q.Ip() || Count() == 0) return false;
    return Contains(q.IpText());
}

// ---- IPCIDRRule ----

Result<void> IPCIDRRule::AddPattern(std::string_view pattern) {
    auto bad = [&] { return failf("invalid CIDR address: {}", pattern); };
    auto slash = pattern.find('/');
    if (slash == std::string_view::npos || slash > 45) return bad();
    std::string_view addrText = pattern.substr(0, slash), lenText = pattern.substr(slash + 1);
    unsigned bits = 0;
    if (lenText.empty() || lenText.size() > 3) return bad();
    auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), bits);
    if (ec != std::errc() || p != lenText.data() + lenText.size()) return bad();
    std::uint8_t bytes[16];
    if (addrText.find(':') == std::string_view::npos) {
        if (bits > 32 || !InetPton(AF_INET, addrText, bytes)) return bad();
        std::uint32_t v = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                          (std::uint32_t(bytes[2]) << 8) | bytes[3];
        std::uint32_t hostMask = bits == 0 ? ~0u : (bits == 32 ? 0u : (~0u >> bits));
        v4_.Insert(v & ~hostMask, (v & ~hostMask) | hostMask);
        return {};
    }
    if (bits > 128 || !InetPton(AF_INET6, addrText, bytes)) return bad();
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (bits >= 96 && std::memcmp(bytes, kMapped, 12) == 0) {
        // Queries see IPv4-mapped addresses as IPv4, so such a network belongs with those.
        std::uint32_t v = (std::uint32_t(bytes[12]) << 24) | (std::uint32_t(bytes[13]) << 16) |
                          (std::uint32_t(bytes[14]) << 8) | bytes[15];
        unsigned b4 = bits - 96;
        std::uint32_t hostMask = b4 == 0 ? ~0u : (b4 == 32 ? 0u : (~0u >> b4));
        v4_.Insert(v & ~hostMask, (v & ~hostMask) | hostMask);
        return {};
    }
    unsigned __int128 v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    unsigned __int128 all = ~(unsigned __int128)0;
    unsigned __int128 hostMask = bits == 0 ? all : (bits == 128 ? 0 : (all >> bits));
    v6_.Insert(v & ~hostMask, (v & ~hostMask) | hostMask);
    return {};
}

bool IPCIDRRule::Match(const Query& q) const {
    const auto& ip = q.Ip();
    if (!ip) return false;
    return ip->v6 ? v6_.Contains(ip->V6()) : v4_.Contains(ip->V4());
}

// ---- GeoIPRule ----

Result<void> GeoIPRule::AddPattern(std::string_view pattern) {
    if (pattern.size() != 2) return failf("无效的国家代码: {}", pattern);
    // Kept as written and compared byte for byte, so its case has to agree with what the lookup
    // returns.
    codes_.emplace_back(pattern);
    return {};
}

bool GeoIPRule::Match(const Query& q) const {
    if (!q.Ip() || codes_.empty()) return false;
    // Loaded once, so the null check and the call use the same function even if it is replaced in
    // between.
    CountryLookup lookup = g_country.load(std::memory_order_acquire);
    if (lookup == nullptr) return false;
    std::string code = lookup(q.IpText());
    if (code.empty()) return false;
    for (const auto& c : codes_) {
        if (c == code) return true;
    }
    return false;
}

}  // namespace tavro::rules
