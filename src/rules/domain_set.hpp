// A compact set of domain texts for rule matching. Patterns live back to back in one arena and
// an open-addressed table of 8-byte slots points into it, so a pattern costs its bytes plus
// about 12-20 bytes, instead of the ~100 of a node-based set of strings.
//
// The hash is taken over the text from its last byte to its first. One right-to-left pass over
// a name therefore yields the hash of every suffix that starts after a dot, which is what a
// label-by-label suffix walk needs (see SuffixHashes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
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
    // False when the text was already present.
    bool Insert(std::string_view text);
    bool Contains(std::string_view text) const { return Contains(text, RevHash(text)); }
    // `rawHash` must be RevHash(text); callers walking suffixes already have it.
    bool Contains(std::string_view text, std::uint64_t rawHash) const;
    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // Heap bytes held (table, arena, rare oversized patterns).
    std::size_t MemoryBytes() const;
    // Drops spare arena capacity once a set is complete.
    void Compact() { arena_.shrink_to_fit(); }

private:
    static constexpr std::size_t kMaxInlineLen = 0xffff;
    void grow();
    void place(std::uint64_t slot, std::uint64_t mixed);

    std::vector<std::uint64_t> slots_;  // 0 = empty; else offset+1 (32) | len (16) | tag (16)
    std::string arena_;
    std::size_t size_ = 0;
    std::size_t inlineCount_ = 0;
    bool hasEmpty_ = false;
    // Texts too long for a slot (never a real domain, but the answers must stay the same).
    std::unordered_set<std::string> oversized_;
};

}  // namespace tavro::rules
