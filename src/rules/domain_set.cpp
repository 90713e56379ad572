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

constexpr std::size_t kPayload = sizeof(std::uint64_t);

// The offset points at the payload; the text follows it.
inline std::size_t slotOffset(std::uint64_t s) { return std::size_t(std::uint32_t(s & 0xffffffffu) - 1); }
inline std::size_t slotLen(std::uint64_t s) { return std::size_t((s >> 32) & 0xffff); }
inline std::uint64_t slotTag(std::uint64_t s) { return s >> 48; }

}  // namespace

std::uint64_t RevHash(std::string_view text) {
    std::uint64_t h = kRevHashSeed;
    for (std::size_t i = text.size(); i-- > 0;) h = RevHashStep(h, static_cast<unsigned char>(text[i]));
    return h;
}

std::size_t DomainSet::findSlot(std::string_view text, std::uint64_t m) const {
    if (slots_.empty()) return std::string::npos;
    std::size_t mask = slots_.size() - 1;
    std::uint64_t tag = m >> 48;
    for (std::size_t i = m & mask;; i = (i + 1) & mask) {
        std::uint64_t s = slots_[i];
        if (s == 0) return std::string::npos;
        if (slotTag(s) == tag && slotLen(s) == text.size() &&
            std::memcmp(arena_.data() + slotOffset(s) + kPayload, text.data(), text.size()) == 0) {
            return i;
        }
    }
}

std::uint64_t DomainSet::Find(std::string_view text, std::uint64_t rawHash) const {
    if (text.empty()) return emptyBits_;
    if (text.size() > kMaxInlineLen) {
        auto it = oversized_.find(std::string(text));
        return it == oversized_.end() ? 0 : it->second;
    }
    if (slots_.empty()) return 0;
    std::uint64_t m = mix(rawHash);
    if (!mayContain(m)) return 0;
    std::size_t i = findSlot(text, m);
    if (i == std::string::npos) return 0;
    std::uint64_t bits;
    std::memcpy(&bits, arena_.data() + slotOffset(slots_[i]), kPayload);
    return bits;
}

void DomainSet::place(std::uint64_t slot, std::uint64_t mixed) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = mixed & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
}

void DomainSet::bloomAdd(std::uint64_t m) {
    std::uint64_t a = (m >> 20) & bloomMask_, b = (m >> 40) & bloomMask_;
    bloom_[a >> 6] |= std::uint64_t(1) << (a & 63);
    bloom_[b >> 6] |= std::uint64_t(1) << (b & 63);
}

void DomainSet::grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    bloom_.assign(slots_.size() / 8, 0);  // 8 bits per slot
    bloomMask_ = slots_.size() * 8 - 1;
    for (std::uint64_t s : old) {
        if (s == 0) continue;
        std::string_view text(arena_.data() + slotOffset(s) + kPayload, slotLen(s));
        std::uint64_t m = mix(RevHash(text));
        place(s, m);
        bloomAdd(m);
    }
}

bool DomainSet::Insert(std::string_view text, std::uint64_t bits) {
    if (text.empty()) {
        bool fresh = emptyBits_ == 0;
        if (fresh) ++size_;
        emptyBits_ |= bits;
        return fresh;
    }
    if (text.size() > kMaxInlineLen || arena_.size() + kPayload + text.size() >= 0xfffffffeULL) {
        auto [it, fresh] = oversized_.try_emplace(std::string(text), 0);
        it->second |= bits;
        if (fresh) ++size_;
        return fresh;
    }
    std::uint64_t m = mix(RevHash(text));
    if (std::size_t i = findSlot(text, m); i != std::string::npos) {
        char* p = arena_.data() + slotOffset(slots_[i]);
        std::uint64_t old;
        std::memcpy(&old, p, kPayload);
        old |= bits;
        std::memcpy(p, &old, kPayload);
        return false;
    }
    // Keep the load at or below 3/4 so misses end after a few probes.
    if ((inlineCount_ + 1) * 4 > slots_.size() * 3) grow();
    std::uint64_t slot = (std::uint64_t(arena_.size()) + 1) | (std::uint64_t(text.size()) << 32) |
                         ((m >> 48) << 48);
    arena_.append(reinterpret_cast<const char*>(&bits), kPayload);
    arena_.append(text);
    place(slot, m);
    bloomAdd(m);
    ++inlineCount_;
    ++size_;
    return true;
}

std::size_t DomainSet::MemoryBytes() const {
    std::size_t n = (slots_.capacity() + bloom_.capacity()) * sizeof(std::uint64_t) + arena_.capacity();
    for (const auto& [s, b] : oversized_) n += s.capacity() + 64;
    return n;
}

}  // namespace tavro::rules
