// A compact map from domain texts to 64-bit membership bits, for rule matching. Entries live
// back to back in one arena (8 payload bytes, then the text) and an open-addressed table of
// 8-byte slots points into it, so an entry costs its bytes plus about 20-30 bytes instead of
// the ~100 of a node-based set of strings.
//
// The hash of a text is built label by label from its right end (see DomainHash), so one pass
// over a name yields the hash of every suffix that starts after a dot, which is what a
// label-by-label suffix walk needs, and each label is hashed a word at a time.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro::rules {

namespace domain_hash {

inline constexpr std::uint64_t kSeed = 0x243f6a8885a308d3ULL;
inline constexpr std::uint64_t kWordMul = 0x9ddfea08eb382d69ULL;
inline constexpr std::uint64_t kChainMul = 0xc2b2ae3d27d4eb4fULL;

inline std::uint64_t Load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// `keep[n]` keeps the first n (0..8) bytes of a word in memory order.
inline constexpr std::uint64_t kKeep[9] = {
    0,
    std::endian::native == std::endian::little ? 0xffULL : 0xff00000000000000ULL,
    std::endian::native == std::endian::little ? 0xffffULL : 0xffff000000000000ULL,
    std::endian::native == std::endian::little ? 0xffffffULL : 0xffffff0000000000ULL,
    std::endian::native == std::endian::little ? 0xffffffffULL : 0xffffffff00000000ULL,
    std::endian::native == std::endian::little ? 0xffffffffffULL : 0xffffffffff000000ULL,
    std::endian::native == std::endian::little ? 0xffffffffffffULL : 0xffffffffffff0000ULL,
    std::endian::native == std::endian::little ? 0xffffffffffffffULL : 0xffffffffffffff00ULL,
    ~0ULL,
};

// For a label of n (0..16) bytes: the keep masks of its first and its second word.
struct LabelKeep {
    std::uint64_t first, second;
};
inline constexpr auto kLabelKeep = [] {
    std::array<LabelKeep, 17> t{};
    for (std::size_t n = 0; n <= 16; ++n) t[n] = {kKeep[n < 8 ? n : 8], kKeep[n > 8 ? n - 8 : 0]};
    return t;
}();

// Hash of one label: its bytes as zero-padded words, at least two of them, so the common
// label of up to 16 bytes costs two multiplications and no branch on its length. `p` must be
// readable for 16 bytes or the label rounded up to whole words, whichever is more: callers
// that cannot promise that use LabelSafe.
inline constexpr std::size_t kLabelReadAhead = 16;
inline std::uint64_t LabelPadded(const char* p, std::size_t n) {
    std::uint64_t h = kSeed + n;
    if (n <= 16) [[likely]] {
        const LabelKeep& keep = kLabelKeep[n];
        std::uint64_t a = Load8(p) & keep.first;
        std::uint64_t b = Load8(p + 8) & keep.second;
        return (((h ^ a) * kWordMul) ^ b) * kWordMul;
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) h = (h ^ Load8(p + i)) * kWordMul;
    if (i < n) h = (h ^ (Load8(p + i) & kKeep[n - i])) * kWordMul;
    return h;
}

inline std::uint64_t LabelSafe(const char* p, std::size_t n) {
    if (n <= 16) {
        char padded[16] = {};
        std::memcpy(padded, p, n);
        return LabelPadded(padded, n);
    }
    std::uint64_t h = kSeed + n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) h = (h ^ Load8(p + i)) * kWordMul;
    if (i < n) {
        char tail[8] = {};
        std::memcpy(tail, p + i, n - i);
        h = (h ^ Load8(tail)) * kWordMul;
    }
    return h;
}

// The hash of a text from its labels' hashes, taken from the right: each label's hash times a
// weight for its place, counted from the right, summed. "label.rest" sums to the value of
// "rest" plus one product, so a walk from the right has every suffix's value in turn. The
// products do not wait on one another, nor the weights on the text, so each further suffix
// waits on one addition instead of a multiplication.
class Chain {
  public:
    void Add(std::uint64_t label) {
        // A label's hash is a product: its low bits see only the label's first bytes until
        // the high half is folded down.
        sum_ += (label ^ (label >> 29)) * weight_;
        weight_ *= kChainMul;  // odd, and different at every place: order counts
    }
    std::uint64_t Value() const { return sum_; }

  private:
    std::uint64_t sum_ = kSeed;
    std::uint64_t weight_ = kChainMul;
};

// The finished hash of a text from its chained value: what tables and filters are indexed by.
// The chained value is already two multiplications deep in every byte, but a sum carries
// only upwards: one more multiplication, after folding the high half down, brings every
// label's high bits into the low bits the table index is taken from.
inline std::uint64_t Finish(std::uint64_t h) {
    return (h ^ (h >> 32)) * 0xd6e8feb86659fd93ULL;
}

// Bytes after a text that a lookup may read along with it, on both sides of a comparison: a
// DomainSet keeps this many spare bytes at the end of its arena, and a caller of FindPassed
// must have as many readable bytes after the text it asks about.
inline constexpr std::size_t kCompareReadAhead = 32;
static_assert(kCompareReadAhead >= 32, "SameText reads two 16-byte blocks");

// Whether the n bytes at a and b are equal. Both must be readable for kCompareReadAhead bytes
// (or n, if more): texts of up to that length are compared without a branch on their length,
// which would be a coin toss from one lookup to the next.
inline bool SameText(const char* a, const char* b, std::size_t n) {
#if defined(__SSE2__)
    if (n <= 32) [[likely]] {
        auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        std::uint32_t eq = std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(load(a), load(b)))) |
                           (std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(load(a + 16), load(b + 16)))) << 16);
        std::uint32_t within = n == 32 ? ~0u : (1u << n) - 1;
        return (eq & within) == within;
    }
#endif
    return std::memcmp(a, b, n) == 0;
}

}  // namespace domain_hash

// Finished hash of a whole text (labels split at every dot, so "a..b." has four labels).
std::uint64_t DomainHash(std::string_view text);

// Number of labels of a text as DomainSet counts them: dots plus one.
inline unsigned LabelCount(std::string_view text) {
    unsigned n = 1;
    for (char c : text) n += c == '.';
    return n;
}

class DomainSet {
  public:
    // ORs `bits` (non-zero) into the text's payload; true when the text was new.
    bool Insert(std::string_view text, std::uint64_t bits = 1);
    // The payload, or 0 when absent. `hash` must be DomainHash(text).
    std::uint64_t Find(std::string_view text, std::uint64_t hash) const;
    std::uint64_t Find(std::string_view text) const { return Find(text, DomainHash(text)); }
    bool Contains(std::string_view text) const { return Find(text) != 0; }
    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // Heap bytes held (table, filter, arena, rare oversized texts).
    std::size_t MemoryBytes() const;
    // Once a set is complete: drops spare arena capacity and halves the table while the load
    // stays at or below 4/5 (growth doubles it at 3/4, which can leave it barely more than a
    // third full). The filter keeps its size and answers most misses, so the longer runs of a
    // fuller table are rarely walked. The entries are then laid out in slot order, so a
    // Prober can fetch a text along with its slot. A later Insert grows it again.
    void Compact();

    // Probing in two steps, so a caller with several texts to look up can start all their
    // filter and table reads before waiting on any of them.
    // Bit n: some text has n labels (63: 63 or more); lookups of other lengths can be skipped.
    std::uint64_t LabelCounts() const { return labelCounts_; }
    // False when the text of this hash is surely absent (texts of up to kMaxInlineLen bytes,
    // the empty one included).
    bool MayContain(std::uint64_t hash) const {
        if (filter_.empty()) return false;
        std::uint64_t bits = filterBits(hash);
        return (filter_[(hash >> 20) & filterMask_] & bits) == bits;
    }
    // Find for a text of up to kMaxInlineLen bytes whose hash MayContain passed; the text must
    // be readable for domain_hash::kCompareReadAhead bytes past its end.
    std::uint64_t FindPassed(std::string_view text, std::uint64_t hash) const {
        const std::size_t i = probeSlot(text, hash, [&](const char* entry) {
            return domain_hash::SameText(entry, text.data(), text.size());
        });
        return i == std::string::npos ? 0 : payloadAt(i);
    }
    // MayContain for several hashes in a row, with the filter's place and size read once. A
    // slot is fetched ahead only for a hash that passes: most probes do not pass, and a read
    // for every suffix costs more than the few lookups it would speed up.
    class Prober {
      public:
        // A set without a table (nothing held, or only oversized texts) gets one empty filter
        // word, which passes nothing.
        explicit Prober(const DomainSet& set)
            : filter_(set.filter_.empty() ? &kNothing : set.filter_.data()),
              filterMask_(set.filter_.empty() ? 0 : set.filterMask_),
              slots_(set.slots_.empty() ? &kNothing : set.slots_.data()),
              slotMask_(set.slots_.empty() ? 0 : set.slots_.size() - 1),
              groups_(set.groupStart_.empty() ? nullptr : set.groupStart_.data()),
              arena_(set.arena_.data()) {}
        bool Pass(std::uint64_t hash) const {
            const std::uint64_t bits = filterBits(hash);
            return (filter_[(hash >> 20) & filterMask_] & bits) == bits;
        }
        // Pass, and for a hash that passes, the read of the slot its lookup begins at is
        // started, so it is under way while the caller finishes probing. In a compacted set
        // the reads of the entries that slot's group points to start as well: the entry's
        // text would otherwise be read only once the slot has arrived, a second wait for
        // memory on the path of every name that a pattern holds.
        bool PassAndFetch(std::uint64_t hash) const {
            const bool pass = Pass(hash);
            const std::uint64_t slot = hash & slotMask_;
            __builtin_prefetch(pass ? slots_ + slot : &kNothing);
            if (groups_ != nullptr) {
                // Three lines from the group's first entry hold the entries of its slots and
                // of the next few, where linear probing leaves most texts.
                const char* none = reinterpret_cast<const char*>(&kNothing);
                const char* entries = arena_ + groups_[pass ? slot / kGroupSlots : 0];
                __builtin_prefetch(pass ? entries : none);
                __builtin_prefetch(pass ? entries + 64 : none);
                __builtin_prefetch(pass ? entries + 128 : none);
            }
            return pass;
        }

      private:
        static constexpr std::uint64_t kNothing = 0;
        const std::uint64_t* filter_;
        std::uint64_t filterMask_;
        const std::uint64_t* slots_;
        std::uint64_t slotMask_;
        const std::uint32_t* groups_;  // null: entries not in slot order
        const char* arena_;
    };

    static constexpr std::size_t kMaxInlineLen = 0xffff;
    // True when texts of up to kMaxInlineLen bytes may be held beside the table, where
    // MayContain does not see them (only past 4 GiB of texts): Find must then be used.
    bool HasShortOversized() const { return shortOversized_; }

  private:
    // Three bits of one filter word, so a filter probe touches one cache line.
    static std::uint64_t filterBits(std::uint64_t m) {
        return (std::uint64_t(1) << ((m >> 2) & 63)) | (std::uint64_t(1) << ((m >> 8) & 63)) |
               (std::uint64_t(1) << ((m >> 14) & 63));
    }
    // Slots per entry of groupStart_.
    static constexpr std::size_t kGroupSlots = 4;
    // Lays the entries out in the order of their slots and records where each group's entries
    // begin.
    void orderBySlot();
    void grow();
    void rebuild(std::size_t slotCount);
    void place(std::uint64_t slot, std::uint64_t mixed);
    std::size_t findSlot(std::string_view text, std::uint64_t mixed) const;  // npos when absent
    // The slot holding `text` (npos when absent) in a non-empty table; `same(entry)` compares
    // the entry's stored text, of the same length, with it. Length and tag are compared
    // together, so only an entry with both right is read.
    template <class Same>
    std::size_t probeSlot(std::string_view text, std::uint64_t hash, Same same) const {
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t key = (hash >> 48 << 16) | text.size();
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return std::string::npos;
            if ((s >> 32) == key && same(arena_.data() + std::uint32_t(s - 1) + sizeof(std::uint64_t)))
                return i;
        }
    }
    // The rule bits stored with the entry of slot i.
    std::uint64_t payloadAt(std::size_t i) const {
        std::uint64_t bits;
        std::memcpy(&bits, arena_.data() + std::uint32_t(slots_[i] - 1), sizeof bits);
        return bits;
    }

    std::vector<std::uint64_t> slots_;  // 0 = empty; else offset+1 (32) | len (16) | tag (16)
    // Most probes of a suffix walk miss. A blocked filter of 8 bits per slot stays in the L2
    // cache and answers most misses with one read and without touching the table.
    std::vector<std::uint64_t> filter_;
    std::uint64_t filterMask_ = 0;
    std::uint64_t labelCounts_ = 0;  // bit n: some text has n labels (63: 63 or more)
    // Entries back to back, then domain_hash::kCompareReadAhead zero bytes.
    std::string arena_;
    // Once compacted: where the entries of each kGroupSlots slots begin in the arena, so an
    // entry's text can be fetched from its hash alone, alongside its slot. Entries added later
    // go to the end, where this does not point; that costs them the early read, not their
    // answer. Empty while the slots are not in the order it was made for.
    std::vector<std::uint32_t> groupStart_;
    std::size_t size_ = 0;
    std::size_t inlineCount_ = 0;
    // Texts too long for a slot (never a real domain, but the answers must stay the same), and
    // any text once the arena is beyond what a slot's offset reaches.
    std::unordered_map<std::string, std::uint64_t> oversized_;
    bool shortOversized_ = false;
};

}  // namespace tavro::rules
