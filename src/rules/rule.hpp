// The four rule kinds. A rule recognises names or addresses and names a target; a rule set asks
// its rules in order. Rules parsed from text are filled before their set is shared and are then
// read without locks; the learned rules change while the set is in force and guard themselves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "rules/address.hpp"
#include "rules/domain_index.hpp"
#include "rules/prefix_set.hpp"
#include "rules/query.hpp"
#include "rules/target.hpp"

namespace tavro::rules {

inline constexpr std::string_view kTypeDomain = "DOMAIN";
inline constexpr std::string_view kTypeIpCidr = "IP-CIDR";
inline constexpr std::string_view kTypeGeoIp = "GEOIP";
inline constexpr std::string_view kTypeIpMatch = "IP-MATCH";

class Rule {
  public:
    Rule(Target target, std::string section) : target_(target), section_(std::move(section)) {}
    virtual ~Rule() = default;
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;

    virtual bool Match(const Query& query) const = 0;
    Target GetTarget() const { return target_; }
    virtual std::string_view Type() const = 0;
    // Name from the section header the rule came from (or the learned rule's name).
    const std::string& Section() const { return section_; }
    virtual std::size_t MemoryBytes() const { return 0; }

  private:
    Target target_;
    std::string section_;
};

class DomainRule final : public Rule {
  public:
    // A rule with an index of its own.
    DomainRule(Target target, std::string section);
    // A rule sharing `index` under `bit` (below DomainIndex::kMaxRules, unique in the index).
    DomainRule(Target target, std::string section, std::shared_ptr<DomainIndex> index,
               unsigned bit);

    Result<void> AddPattern(std::string_view pattern);
    bool Match(const Query& query) const override;
    std::string_view Type() const override { return kTypeDomain; }
    // Bytes of the index when the rule owns it (a shared index is counted by its owner).
    std::size_t MemoryBytes() const override { return ownIndex_ ? index_->MemoryBytes() : 0; }
    std::size_t PatternCount() const { return count_.load(std::memory_order_relaxed); }
    void Compact() {
        if (ownIndex_) index_->Compact();
    }
    // Match(query) of a name query is bit Bit() of query.CachedHits(Index()).
    const DomainIndex& Index() const { return *index_; }
    unsigned Bit() const { return bit_; }

  private:
    std::shared_ptr<DomainIndex> index_;
    unsigned bit_;
    bool ownIndex_;
    std::atomic<std::size_t> count_{0};
};

// Learned addresses, looked up by their exact canonical text. Sharded so a reader only ever
// waits for a single insertion into its own shard.
class IpRule final : public Rule {
  public:
    IpRule(Target target, std::string section) : Rule(target, std::move(section)) {}

    void AddIP(std::string_view text);
    void RemoveIP(std::string_view text);
    std::size_t Count() const;
    void Clear();
    bool Contains(std::string_view text) const;
    bool Match(const Query& query) const override;
    std::string_view Type() const override { return kTypeIpMatch; }

  private:
    static constexpr std::size_t kShards = 16;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
    };
    std::array<Shard, kShards> shards_;
    std::atomic<std::size_t> count_{0};
};

class IPCIDRRule final : public Rule {
  public:
    IPCIDRRule(Target target, std::string section) : Rule(target, std::move(section)) {}

    Result<void> AddPattern(std::string_view pattern);
    bool Match(const Query& query) const override;
    std::string_view Type() const override { return kTypeIpCidr; }
    std::size_t MemoryBytes() const override { return v4_.MemoryBytes() + v6_.MemoryBytes(); }
    void Compact() {
        v4_.Compact();
        v6_.Compact();
    }

  private:
    Ipv4Ranges v4_;
    Ipv6Ranges v6_;
};

class GeoIPRule final : public Rule {
  public:
    GeoIPRule(Target target, std::string section) : Rule(target, std::move(section)) {}

    Result<void> AddPattern(std::string_view pattern);
    bool Match(const Query& query) const override;
    std::string_view Type() const override { return kTypeGeoIp; }

  private:
    std::vector<std::string> codes_;
};

// Where GEOIP rules get an address's country code. The GeoIP module installs itself; tests
// install a fake. Returns the previous function.
using CountryLookup = std::string (*)(std::string_view ipText);
CountryLookup SetCountryLookup(CountryLookup lookup);

}  // namespace tavro::rules
