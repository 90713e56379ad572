#include "rules/domain_index.hpp"

#include <algorithm>
#include <bit>
#include <mutex>

namespace tavro::rules {

// The query's memo of index answers is kept beside the lookup it saves, so the two are compiled
// together and the lookup can be folded into it.
std::uint32_t Query::CachedHits(const DomainIndex& index) const {
    for (int i = 0; i < 4; ++i) {
        if (hitKeys_[i] == &index) return hitValues_[i];
        if (hitKeys_[i] == nullptr) {
            hitKeys_[i] = &index;
            return hitValues_[i] = index.Hits(*this);
        }
    }
    return index.Hits(*this);
}

void Query::CacheHits(const DomainIndex& index, std::uint32_t hits) const {
    for (int i = 0; i < 4; ++i) {
        if (hitKeys_[i] == &index || hitKeys_[i] == nullptr) {
            hitKeys_[i] = &index;
            hitValues_[i] = hits;
            return;
        }
    }
}

namespace {

// Whether a label mask (bit n: some text has n labels; 63: 63 or more) holds texts of `labels`
// labels. Suffix i of a name of n labels has n - i of them.
inline bool holdsLabels(std::uint64_t mask, std::size_t labels) {
    return ((mask >> std::min<std::size_t>(labels, 63)) & 1u) != 0;
}

}  // namespace

DomainIndex::DomainIndex(bool locked) : locked_(locked) {
    if (locked_) summary_ = std::make_unique<std::atomic<std::uint64_t>[]>(kSummaryWords);
}

void DomainIndex::Add(std::string_view pattern, unsigned bit) {
    std::unique_lock lock(mu_, std::defer_lock);
    if (locked_) lock.lock();
    std::string_view text = pattern.front() == '.' ? pattern.substr(1) : pattern;
    set_.Insert(text, std::uint64_t(1) << (pattern.front() == '.' ? 32 + bit : bit));
    if (summary_) {
        // Set while the lock is held: a reader that sees these bits then waits for the lock
        // and finds the text.
        std::uint64_t h = DomainHash(text);
        summary_[summaryWord(h)].fetch_or(summaryBits(h), std::memory_order_relaxed);
        summaryLabels_.fetch_or(std::uint64_t(1) << std::min(LabelCount(text), 63u),
                                std::memory_order_relaxed);
    }
    count_.store(set_.Size(), std::memory_order_release);
}

bool DomainIndex::mayHit(const Query& q) const {
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount();
    const std::uint64_t labels = summaryLabels_.load(std::memory_order_relaxed);
    bool any = false;
    for (std::size_t i = q.FirstHashed(); i < n; ++i) {
        if (!holdsLabels(labels, n - i)) continue;
        any |= summaryPasses(summary_.get(), s[i].hash);
    }
    return any;
}

std::uint32_t DomainIndex::hitsLocked(const Query& q) const {
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount();
    const std::string_view text = q.Text();
    // Lengths the set holds no text of are not looked up.
    const std::uint64_t labels = set_.LabelCounts();
    auto wanted = [&](std::size_t i) { return holdsLabels(labels, n - i); };
    std::uint32_t hits = 0;
    if (text.size() > DomainSet::kMaxInlineLen || set_.HasShortOversized()) {
        for (std::size_t i = q.FirstHashed(); i < n; ++i) {
            if (wanted(i)) hits |= hitBits(i, set_.Find(suffixText(q, i), s[i].hash));
        }
        return hits;
    }
    // Most probes miss: the filter reads for all suffixes go out before any is waited on, then
    // only the few survivors are looked up in the table. Whether a probe passes is a coin toss
    // from one name to the next, so it is gathered as a bit rather than branched on.
    for (std::size_t base = q.FirstHashed(); base < n; base += 64) {
        const std::size_t end = std::min(n, base + 64);
        std::uint64_t candidates = 0;
        for (std::size_t i = base; i < end; ++i) {
            if (wanted(i)) candidates |= std::uint64_t(set_.MayContain(s[i].hash)) << (i - base);
        }
        while (candidates != 0) {
            std::size_t i = base + std::size_t(std::countr_zero(candidates));
            candidates &= candidates - 1;
            hits |= hitBits(i, set_.FindPassed(suffixText(q, i), s[i].hash));
        }
    }
    return hits;
}

DomainIndex::Probe DomainIndex::ProbeFilters(const Query& q) const {
    if (!q.IsName() || count_.load(std::memory_order_acquire) == 0) return {};
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount(), first = q.FirstHashed();
    if (n - first > 64 || (!locked_ && set_.HasShortOversized()) ||
        q.Text().size() > DomainSet::kMaxInlineLen) {
        return {0, true};
    }
    // Suffix i has n - i labels: only numbers of labels some text here has are probed. The
    // two kinds of index get a loop each, so neither asks which kind it is per suffix.
    const std::uint64_t labels = LabelMask();
    std::uint64_t candidates = 0;
    if (locked_) {
        for (std::size_t i = first; i < n; ++i) {
            if (!holdsLabels(labels, n - i)) continue;
            const bool pass = summaryPasses(summary_.get(), s[i].hash);
            candidates |= std::uint64_t(pass) << (i - first);
        }
    } else {
        const DomainSet::Prober prober(set_);
        for (std::size_t i = first; i < n; ++i) {
            if (!holdsLabels(labels, n - i)) continue;
            candidates |= std::uint64_t(prober.Pass(s[i].hash)) << (i - first);
        }
    }
    return {candidates, false};
}

std::pair<DomainIndex::Probe, DomainIndex::Probe> DomainIndex::probeApart(const DomainIndex& locked,
                                                                          const DomainIndex& unlocked,
                                                                          const Query& q) {
    return {locked.ProbeFilters(q), unlocked.ProbeFilters(q)};
}

std::uint32_t DomainIndex::resolvePassed(const Query& q, Probe probe) const {
    if (probe.whole) return Hits(q);
    std::shared_lock lock(mu_, std::defer_lock);
    if (locked_) {
        lock.lock();
        // The summary passed these; texts added since, or held beside the table, are found
        // by the full walk.
        if (set_.HasShortOversized()) return hitsLocked(q);
    }
    return lookUpCandidates(q, probe.candidates, locked_);
}

std::uint32_t DomainIndex::Hits(const Query& q) const {
    if (!q.IsName() || count_.load(std::memory_order_acquire) == 0) return 0;
    if (!locked_) return hitsLocked(q);
    if (!mayHit(q)) return 0;
    std::shared_lock lock(mu_);
    return hitsLocked(q);
}

std::size_t DomainIndex::MemoryBytes() const {
    std::shared_lock lock(mu_, std::defer_lock);
    if (locked_) lock.lock();
    return set_.MemoryBytes() + (summary_ ? kSummaryWords * sizeof(std::uint64_t) : 0);
}

void DomainIndex::Compact() {
    std::unique_lock lock(mu_, std::defer_lock);
    if (locked_) lock.lock();
    set_.Compact();
}

}  // namespace tavro::rules
