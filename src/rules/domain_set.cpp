#include "rules/domain_set.hpp"

#include <cstring>

namespace tavro::rules {
namespace {

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

inline std::uint32_t slotOffset(std::uint64_t s) { return std::uint32_t(s & 0xffffffffu) - 1; }
inline std::size_t slotLen(std::uint64_t s) { return std::size_t((s >> 32) & 0xffff); }
inline std::uint64_t slotTag(std::uint64_t s) { return s >> 48; }

}  // namespace

std::uint64_t RevHash(std::string_view text) {
    std::uint64_t h = kRevHashSeed;
    for (std::size_t i = text.size(); i-- > 0;) h = RevHashStep(h, static_cast<unsigned char>(text[i]));
    return h;
}

bool DomainSet::Contains(std::string_view text, std::uint64_t rawHash) const {
    if (text.empty()) return hasEmpty_;
    if (text.size() > kMaxInlineLen) return oversized_.contains(std::string(text));
    if (slots_.empty()) return false;
    std::uint64_t m = mix(rawHash);
    std::size_t mask = slots_.size() - 1;
    std::uint64_t tag = m >> 48;
    for (std::size_t i = m & mask;; i = (i + 1) & mask) {
        std::uint64_t s = slots_[i];
        if (s == 0) return false;
        if (slotTag(s) == tag && slotLen(s) == text.size() &&
            std::memcmp(arena_.data() + slotOffset(s), text.data(), text.size()) == 0) {
            return true;
        }
    }
}

void DomainSet::place(std::uint64_t slot, std::uint64_t mixed) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = mixed & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
}

void DomainSet::grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (std::uint64_t s : old) {
        if (s == 0) continue;
        std::string_view text(arena_.data() + slotOffset(s), slotLen(s));
        place(s, mix(RevHash(text)));
    }
}

bool DomainSet::Insert(std::string_view text) {
    if (text.empty()) {
        if (hasEmpty_) return false;
        hasEmpty_ = true;
        ++size_;
        return true;
    }
    if (text.size() > kMaxInlineLen || arena_.size() + text.size() >= 0xfffffffeULL) {
        if (!oversized_.emplace(text).second) return false;
        ++size_;
        return true;
    }
    std::uint64_t raw = RevHash(text);
    if (Contains(text, raw)) return false;
    // Keep the load at or below 3/4 so misses end after a few probes.
    if ((inlineCount_ + 1) * 4 > slots_.size() * 3) grow();
    std::uint64_t m = mix(raw);
    std::uint64_t slot = (std::uint64_t(arena_.size()) + 1) | (std::uint64_t(text.size()) << 32) |
                         ((m >> 48) << 48);
    arena_.append(text);
    place(slot, m);
    ++inlineCount_;
    ++size_;
    return true;
}

std::size_t DomainSet::MemoryBytes() const {
    std::size_t n = slots_.capacity() * sizeof(std::uint64_t) + arena_.capacity();
    for (const auto& s : oversized_) n += s.capacity() + 48;
    return n;
}

}  // namespace tavro::rules
