// The four rule kinds. A rule recognises names or addresses and names a target; a rule set asks
// its rules in order. Rules parsed from text are filled before their set is shared and are then
// read without locks; the learned rules change while the set is in force and guard themselves.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "rules/address.hpp"
#include "rules/domain_set.hpp"
#include "rules/prefix_set.hpp"
#include "rules/target.hpp"

namespace tavro::rules {

inline constexpr std::string_view kTypeDomain = "DOMAIN";
inline constexpr std::string_view kTypeIpCidr = "IP-CIDR";
inline constexpr std::string_view kTypeGeoIp = "GEOIP";
inline constexpr std::string_view kTypeIpMatch = "IP-MATCH";

class DomainIndex;

// One match request, prepared once and handed to every rule: either an address or a
// lower-cased name with the hashes of all its dot-separated suffixes.
class Query {
  public:
    // `text` as given by the caller; the query keeps its own lower-cased copy. Suffixes of
    // more than `maxLabels` labels are not hashed: no index asked holds texts that long.
    static constexpr unsigned kAllLabels = ~0u;
    explicit Query(std::string_view text, unsigned maxLabels = kAllLabels);
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // The lower-cased text.
    std::string_view Text() const { return text_; }
    const std::optional<IpAddr>& Ip() const { return ip_; }
    bool IsName() const { return !ip_ && !text_.empty(); }
    // For name queries: (start offset, DomainHash) of the whole name and of every suffix that
    // follows a dot, from the longest to the shortest; suffix i has SuffixCount() - i labels.
    // Only the suffixes from FirstHashed() on are set: longer ones are never looked up.
    struct Suffix {
        std::uint32_t start;
        std::uint64_t hash;
    };
    const Suffix* SuffixBegin() const {
        return suffixes_.empty() ? inline_.data() : suffixes_.data();
    }
    std::size_t SuffixCount() const { return count_; }
    std::size_t FirstHashed() const { return first_; }
    // Canonical address text, computed on first use.
    const std::string& IpText() const;
    // Hits of a domain index for this name, computed once per index and query.
    std::uint32_t CachedHits(const DomainIndex& index) const;
    // Records hits found by the caller, for later CachedHits of the same index.
    void CacheHits(const DomainIndex& index, std::uint32_t hits) const;

  private:
    // Names are short: the lower-cased copy and the suffixes of any real domain name fit in
    // the query itself, so preparing one allocates nothing. The copy is followed by zero bytes
    // so labels can be read a word at a time.
    static constexpr std::size_t kInlineText = 256;
    static constexpr std::size_t kPad =
        std::max(domain_hash::kLabelReadAhead, domain_hash::kCompareReadAhead);

    std::string_view text_;
    std::optional<IpAddr> ip_;
    std::array<char, kInlineText + kPad> buf_;  // only the text and its padding are written
    std::string heapText_;                          // longer texts, also padded
    std::array<Suffix, 64> inline_;  // filled up to count_; left uninitialised on purpose
    std::vector<Suffix> suffixes_;   // used only for names with more labels than inline_ holds
    std::size_t count_ = 0;
    std::size_t first_ = 0;
    mutable std::string ipText_;
    mutable const DomainIndex* hitKeys_[4] = {};
    mutable std::uint32_t hitValues_[4] = {};
};

class DomainIndex;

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

// Domain patterns of up to 32 DOMAIN rules in one table: each text carries, per rule, an
// "exact name" bit (low half of the payload) and a "suffix" bit (high half). A name query then
// costs one probe per label for all those rules together, however many rules and patterns
// there are. The learned rules share a locked index; the rules of a text share an unlocked one
// that is complete before its set is shared.
class DomainIndex {
  public:
    static constexpr unsigned kMaxRules = 32;
    explicit DomainIndex(bool locked);

    // `pattern` is lower-cased and non-empty; a leading dot makes it a suffix.
    void Add(std::string_view pattern, unsigned bit);
    // Bit i set when rule i of this index matches the name.
    std::uint32_t Hits(const Query& query) const;
    // Hits in two steps, for a caller asking several indexes about one name: Probe only reads
    // filters, so the reads of all indexes are under way together before any result is waited
    // on; Resolve(query, Probe(query)) then equals Hits(query).
    struct Probe {
        std::uint64_t candidates = 0;  // bit i: suffix FirstHashed() + i may be held
        bool whole = false;            // candidates not worked out: Resolve asks Hits
    };
    Probe ProbeFilters(const Query& query) const;
    // ProbeFilters of a locked and an unlocked index together, in one pass over the suffixes:
    // {locked.ProbeFilters(query), unlocked.ProbeFilters(query)}.
    // Inline, so the caller keeps both answers in registers instead of taking them back from
    // memory it has just written, on the path of every name.
    static std::pair<Probe, Probe> ProbePair(const DomainIndex& locked, const DomainIndex& unlocked,
                                             const Query& query) {
        const std::size_t n = query.SuffixCount(), first = query.FirstHashed();
        // The usual case gets one loop for both; any other is left to each index on its own.
        if (!locked.locked_ || unlocked.locked_ || !query.IsName() || n - first > 63 ||
            unlocked.set_.HasShortOversized() || query.Text().size() > DomainSet::kMaxInlineLen ||
            unlocked.count_.load(std::memory_order_acquire) == 0) [[unlikely]] {
            return probeApart(locked, unlocked, query);
        }
        // An empty locked index has no label counts, so none of its suffixes is probed.
        const std::uint64_t lockedLabels =
            locked.count_.load(std::memory_order_acquire) == 0
                ? 0
                : locked.summaryLabels_.load(std::memory_order_relaxed);
        const std::uint64_t unlockedLabels = unlocked.set_.LabelCounts();
        const std::atomic<std::uint64_t>* summary = locked.summary_.get();
        const DomainSet::Prober prober(unlocked.set_);
        const Query::Suffix* s = query.SuffixBegin();
        std::uint64_t lockedCandidates = 0, unlockedCandidates = 0;
        // Shortest suffix first, shifting each answer in from below, so suffix i ends as bit
        // i - first; at most 63 labels, so the count is a shift of the label masks as it is.
        for (std::size_t i = n, labels = 1; i-- > first; ++labels) {
            const std::uint64_t h = s[i].hash;
            std::uint64_t unlockedPass = 0, lockedPass = 0;
            if ((unlockedLabels >> labels) & 1u) unlockedPass = prober.PassAndFetch(h);
            if ((lockedLabels >> labels) & 1u) lockedPass = summaryPasses(summary, h);
            unlockedCandidates = (unlockedCandidates << 1) | unlockedPass;
            lockedCandidates = (lockedCandidates << 1) | lockedPass;
        }
        return {Probe{lockedCandidates, false}, Probe{unlockedCandidates, false}};
    }
    // Most probes pass nothing, and the rules of a text pass few and need no lock: those are
    // answered here, without a call.
    std::uint32_t Resolve(const Query& query, Probe probe) const {
        if (probe.candidates == 0 && !probe.whole) return 0;
        if (locked_ || probe.whole) return resolvePassed(query, probe);
        return lookUpCandidates(query, probe.candidates, false);
    }
    // Bit n: some text has n labels (63: 63 or more). Read without the lock.
    std::uint64_t LabelMask() const {
        return locked_ ? summaryLabels_.load(std::memory_order_relaxed) : set_.LabelCounts();
    }
    std::size_t MemoryBytes() const;
    void Compact();

  private:
    // The text of a name query's suffix i, readable past its end as the query's padded copy is.
    static std::string_view suffixText(const Query& q, std::size_t i) {
        return q.Text().substr(q.SuffixBegin()[i].start);
    }
    // The rules a found payload stands for at suffix i: the whole name (i == 0) may be an exact
    // name or equal a suffix, a shorter suffix counts only as a suffix.
    static std::uint32_t hitBits(std::size_t i, std::uint64_t payload) {
        return std::uint32_t(payload >> 32) | (i == 0 ? std::uint32_t(payload) : 0u);
    }
    // Hits among the candidate suffixes (bit i: suffix FirstHashed() + i). With `recheck`, the
    // set's own filter is asked first: a locked index's candidates come from its summary,
    // which passes more.
    std::uint32_t lookUpCandidates(const Query& query, std::uint64_t candidates, bool recheck) const {
        const Query::Suffix* s = query.SuffixBegin();
        const std::size_t first = query.FirstHashed();
        std::uint32_t hits = 0;
        for (std::uint64_t c = candidates; c != 0; c &= c - 1) {
            const std::size_t i = first + std::size_t(std::countr_zero(c));
            if (recheck && !set_.MayContain(s[i].hash)) continue;
            hits |= hitBits(i, set_.FindPassed(suffixText(query, i), s[i].hash));
        }
        return hits;
    }
    static std::pair<Probe, Probe> probeApart(const DomainIndex& locked, const DomainIndex& unlocked,
                                              const Query& query);
    // Resolve of a locked index, or of a probe whose candidates were not worked out.
    std::uint32_t resolvePassed(const Query& query, Probe probe) const;
    std::uint32_t hitsLocked(const Query& query) const;
    // Locked index: false when no suffix of the name can be held, read without the lock.
    bool mayHit(const Query& query) const;

    bool locked_;
    mutable std::shared_mutex mu_;
    std::atomic<std::size_t> count_{0};
    DomainSet set_;
    // A locked index is asked about every name but holds few of them. A filter of its own,
    // which only ever gains bits and never moves, answers most of those questions without the
    // lock, whose atomic updates would also hold back the loads of the other index's lookup.
    // Fixed in size, it passes more names as the index grows; those then take the lock.
    static constexpr std::size_t kSummaryWords = 8192;  // 64 KiB
    // Where a text's hash sits in the summary: bits of the hash that neither the table index
    // nor the set's own filter takes.
    static std::size_t summaryWord(std::uint64_t hash) { return (hash >> 40) & (kSummaryWords - 1); }
    static std::uint64_t summaryBits(std::uint64_t hash) {
        return (std::uint64_t(1) << ((hash >> 26) & 63)) | (std::uint64_t(1) << ((hash >> 32) & 63)) |
               (std::uint64_t(1) << ((hash >> 54) & 63));
    }
    static bool summaryPasses(const std::atomic<std::uint64_t>* summary, std::uint64_t hash) {
        const std::uint64_t bits = summaryBits(hash);
        return (summary[summaryWord(hash)].load(std::memory_order_relaxed) & bits) == bits;
    }
    std::unique_ptr<std::atomic<std::uint64_t>[]> summary_;
    std::atomic<std::uint64_t> summaryLabels_{0};  // bit n: some text has n labels (63: 63 or more)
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

// ASCII lower-casing into `out` (reused buffer).
void LowerInto(std::string_view text, std::string& out);

}  // namespace tavro::rules
