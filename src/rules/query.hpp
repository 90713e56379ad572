// One match request, prepared once for every rule a rule set asks: the lower-cased text and
// either its address or the hashes of the name's suffixes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/address.hpp"
#include "rules/domain_set.hpp"

namespace tavro::rules {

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
    // Canonical address text, computed on first use. Inline: an address rule asks for it on
    // every match.
    const std::string& IpText() const {
        if (ip_ && ipText_.empty()) ipText_ = ip_->CanonicalText();
        return ipText_;
    }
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

// ASCII lower-casing into `out` (reused buffer).
void LowerInto(std::string_view text, std::string& out);

}  // namespace tavro::rules
