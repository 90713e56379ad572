// The domain patterns of several DOMAIN rules in one table, asked once per name for all of them.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "rules/domain_set.hpp"
#include "rules/query.hpp"

namespace tavro::rules {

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

}  // namespace tavro::rules
