// A compact map from domain texts to 64-bit membership bits, for rule matching. Entries live
// back to back in one arena (8 payload bytes, then the text) and an open-addressed table of
// 8-byte slots points into it, so an entry costs its bytes plus about 20-30 bytes instead of
// the ~100 of a node-based set of strings.
//
// The hash is taken over the text from its last byte to its first. One right-to-left pass over
// a name therefore yields the hash of every suffix that starts after a dot, which is what a
// label-by-label suffix walk needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro::rules {

// Raw (unmixed) reverse FNV-1a state: feed bytes from the end of the text towards its start.
inline constexpr std::uint64_t kRevHashSeed = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t RevHashStep(std::uint64_t h, unsigned char c) {
    return (h ^ c) * 0x100000001b3ULL;
}
std::uint64_t RevHash(std::string_view text);

class DomainSet {
public:
    // ORs `bits` (non-zero) into the text's payload; true when the text was new.
    bool Insert(std::string_view text, std::uint64_t bits = 1);
    // The payload, or 0 when absent. `rawHash` must be RevHash(text).
    std::uint64_t Find(std::string_view text, std::uint64_t rawHash) const;
    std::uint64_t Find(std::string_view text) const { return Find(text, RevHash(text)); }
    bool Contains(std::string_view text) const { return Find(text) != 0; }
    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // Heap bytes held (table, arena, rare oversized texts).
    std::size_t MemoryBytes() const;
    // Drops spare arena capacity once a set is complete.
    void Compact() { arena_.shrink_to_fit(); }

private:
    static constexpr std::size_t kMaxInlineLen = 0xffff;
    void grow();
    void place(std::uint64_t slot, std::uint64_t mixed);
    std::size_t findSlot(std::string_view text, std::uint64_t mixed) const;  // npos when absent

    bool mayContain(std::uint64_t mixed) const {
        std::uint64_t a = (mixed >> 20) & bloomMask_, b = (mixed >> 40) & bloomMask_;
        return ((bloom_[a >> 6] >> (a & 63)) & (bloom_[b >> 6] >> (b & 63)) & 1u) != 0;
    }
    void bloomAdd(std::uint64_t mixed);

    std::vector<std::uint64_t> slots_;  // 0 = empty; else offset+1 (32) | len (16) | tag (16)
    // Most probes of a suffix walk miss. A filter of 8 bits per slot (two bits per text) stays
    // in the L2 cache and answers most misses without touching the table.
    std::vector<std::uint64_t> bloom_;
    std::uint64_t bloomMask_ = 0;
    std::string arena_;
    std::size_t size_ = 0;
    std::size_t inlineCount_ = 0;
    std::uint64_t emptyBits_ = 0;
    // Texts too long for a slot (never a real domain, but the answers must stay the same).
    std::unordered_map<std::string, std::uint64_t> oversized_;
};

}  // namespace tavro::rules
