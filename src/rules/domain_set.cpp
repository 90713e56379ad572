/*
 * Stores and finds domain texts with their payload bits. Insert appends an entry to the arena and
 * puts a slot for it into a linearly probed table; Find asks the filter first and then follows the
 * slots. One hash serves both: its low bits pick the first slot and its top 16 bits form the
 * slot's tag. Texts that a slot cannot describe go into a map beside the table. Growing and
 * shrinking move only slots, while the last step of Compact rewrites the arena. Nothing here takes
 * a lock, so sharing a set during inserts needs one outside.
 */
#include "rules/domain_set.hpp"

#include <algorithm>
#include <cstring>

namespace tavro::rules {
namespace {

constexpr std::size_t kPayload = sizeof(std::uint64_t);

// The offset points at the payload; the text follows it.
inline std::size_t slotOffset(std::uint64_t s) { return std::size_t(std::uint32_t(s & 0xffffffffu) - 1); }
// The mask drops the tag, which sits right above the length.
inline std::size_t slotLen(std::uint64_t s) { return std::size_t((s >> 32) & 0xffff); }

}  // namespace

std::uint64_t DomainHash(std::string_view text) {
    domain_hash::Chain chain;
    std::size_t end = text.size();
    for (;;) {
        // With a leading dot, end reaches 0 with one empty label still to add. Without the test,
        // end - 1 would wrap, rfind would find that same dot again and the loop would never end.
        std::size_t dot = end == 0 ? std::string_view::npos : text.rfind('.', end - 1);
        std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
        chain.Add(domain_hash::LabelSafe(text.data() + begin, end - begin));
        if (dot == std::string_view::npos) return domain_hash::Finish(chain.Value());
        end = dot;
    }
}

std::size_t DomainSet::findSlot(std::string_view text, std::uint64_t m) const {
    // An empty table has no valid mask, and probing it would read out of bounds.
    if (slots_.empty()) return std::string::npos;
    // memcmp: these callers' texts need not be readable past their end.
    return probeSlot(text, m, [&](const char* entry) {
        return std::memcmp(entry, text.data(), text.size()) == 0;
    });
}

std::uint64_t DomainSet::Find(std::string_view text, std::uint64_t rawHash) const {
    if (text.size() > kMaxInlineLen || shortOversized_) {
        // A miss here proves nothing for a short text, which may still be in the table, so only a
        // long one ends the search.
        auto it = oversized_.find(std::string(text));
        if (it != oversized_.end()) return it->second;
        if (text.size() > kMaxInlineLen) return 0;
    }
    if (!MayContain(rawHash)) return 0;
    std::size_t i = findSlot(text, rawHash);
    return i == std::string::npos ? 0 : payloadAt(i);
}

// Needs a power-of-two table with a free slot, or the loop would not end. It does not look for
// duplicates; callers pass only texts not yet placed.
void DomainSet::place(std::uint64_t slot, std::uint64_t mixed) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = mixed & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
}

void DomainSet::rebuild(std::size_t slotCount) {
    // The group starts describe the old slot order, which ends here.
    groupStart_.clear();
    groupStart_.shrink_to_fit();
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(slotCount, 0);
    slots_.shrink_to_fit();
    for (std::uint64_t s : old) {
        if (s == 0) continue;
        std::string_view text(arena_.data() + slotOffset(s) + kPayload, slotLen(s));
        // A slot keeps only 16 bits of the hash, so the rest has to be computed again from the
        // text.
        std::uint64_t m = DomainHash(text);
        place(s, m);
        filter_[(m >> 20) & filterMask_] |= filterBits(m);
    }
}

void DomainSet::grow() {
    std::size_t count = slots_.empty() ? 16 : slots_.size() * 2;
    // The filter is cleared because its mask changes and old bits would sit in the wrong words;
    // rebuild sets them again from the entries.
    filter_.assign(count / 8, 0);  // 8 bits per slot
    filterMask_ = filter_.size() - 1;
    rebuild(count);
}

void DomainSet::Compact() {
    arena_.shrink_to_fit();
    // For example, 400 entries in 1024 slots: 2000 <= 2048 allows 512, then 2000 > 1024 stops
    // there, at a load of 78%.
    std::size_t count = slots_.size();
    while (count > 16 && inlineCount_ * 5 <= (count / 2) * 4) count /= 2;
    if (count != slots_.size()) rebuild(count);
    orderBySlot();
}

void DomainSet::orderBySlot() {
    // Only complete sets are compacted; a set past what slots can point to is asked through
    // Find, which does not fetch ahead.
    if (slots_.empty() || shortOversized_) return;
    std::string arena;
    arena.reserve(arena_.size());
    groupStart_.assign(slots_.size() / kGroupSlots, 0);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        // Recorded before empty slots are skipped, so a group without entries still gets a valid
        // position.
        if (i % kGroupSlots == 0) groupStart_[i / kGroupSlots] = std::uint32_t(arena.size());
        const std::uint64_t s = slots_[i];
        if (s == 0) continue;
        const std::size_t at = arena.size();
        arena.append(arena_.data() + slotOffset(s), kPayload + slotLen(s));
        // Length and tag stay; only the offset changes.
        slots_[i] = (s & ~std::uint64_t(0xffffffffu)) | (std::uint64_t(at) + 1);
    }
    arena.append(domain_hash::kCompareReadAhead, '\0');
    arena_ = std::move(arena);
    groupStart_.shrink_to_fit();
}

bool DomainSet::Insert(std::string_view text, std::uint64_t bits) {
    // Done before the paths split, so oversized texts count too. The cap keeps the shift below 64.
    labelCounts_ |= std::uint64_t(1) << std::min(LabelCount(text), 63u);
    if (text.size() <= kMaxInlineLen) {
        std::uint64_t m = DomainHash(text);
        if (std::size_t i = findSlot(text, m); i != std::string::npos) {
            char* p = arena_.data() + slotOffset(slots_[i]);
            std::uint64_t old;
            // Payloads follow texts of any length and so may be unaligned, hence the copies.
            std::memcpy(&old, p, kPayload);
            old |= bits;
            std::memcpy(p, &old, kPayload);
            return false;
        }
        if (arena_.size() + kPayload + text.size() < 0xfffffffeULL) {
            // Keep the load at or below 3/4 so misses end after a few probes.
            if ((inlineCount_ + 1) * 4 > slots_.size() * 3) grow();
            // The new entry takes the place of the spare bytes, which then follow it.
            arena_.resize(arena_.size() - std::min(arena_.size(), domain_hash::kCompareReadAhead));
            // The offset is stored plus one so that no entry looks like an empty slot. If the
            // first text is "a.com", it takes 8 + 5 bytes at offset 0 and stores 1; the next entry
            // starts at 13 and stores 14.
            std::uint64_t slot = (std::uint64_t(arena_.size()) + 1) | (std::uint64_t(text.size()) << 32) |
                                 ((m >> 48) << 48);
            arena_.append(reinterpret_cast<const char*>(&bits), kPayload);
            arena_.append(text);
            arena_.append(domain_hash::kCompareReadAhead, '\0');
            // Must come after any grow, since the position depends on the table's size.
            place(slot, m);
            filter_[(m >> 20) & filterMask_] |= filterBits(m);
            ++inlineCount_;
            ++size_;
            return true;
        }
        // The slots' 32-bit offsets cannot reach further into the arena.
        shortOversized_ = true;
    }
    // A new text starts at 0, so the same OR serves new and known texts.
    auto [it, fresh] = oversized_.try_emplace(std::string(text), 0);
    it->second |= bits;
    if (fresh) ++size_;
    return fresh;
}

std::size_t DomainSet::MemoryBytes() const {
    std::size_t n = (slots_.capacity() + filter_.capacity()) * sizeof(std::uint64_t) + arena_.capacity() +
                    groupStart_.capacity() * sizeof(std::uint32_t);
    for (const auto& [s, b] : oversized_) n += s.capacity() + 64;
    return n;
}

}  // namespace tavro::rules
