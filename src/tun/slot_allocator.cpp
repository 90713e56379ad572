#include "tun/slot_allocator.hpp"

#include <bit>

namespace tavro::tun {

SlotAllocator::SlotAllocator(std::size_t count) : bits_((count + 63) / 64), count_(count) {
    // Numbers past `count` in the last word are marked taken so the scan never returns them.
    if (count % 64 != 0) bits_.back() = ~std::uint64_t{0} << (count % 64);
}

std::optional<std::uint32_t> SlotAllocator::Allocate() {
    if (used_ == count_) return std::nullopt;
    const std::size_t words = bits_.size();
    std::size_t w = cursor_ / 64;
    // The first word is looked at twice: from the cursor on, and (after wrapping) before it.
    std::uint64_t free = ~bits_[w] & (~std::uint64_t{0} << (cursor_ % 64));
    for (std::size_t step = 0; free == 0 && step < words; ++step) {
        w = (w + 1) % words;
        free = ~bits_[w];
    }
    if (free == 0) return std::nullopt;
    const std::size_t slot = w * 64 + static_cast<std::size_t>(std::countr_zero(free));
    bits_[w] |= std::uint64_t{1} << (slot % 64);
    ++used_;
    cursor_ = (slot + 1) % count_;
    return static_cast<std::uint32_t>(slot);
}

void SlotAllocator::Release(std::uint32_t slot) {
    if (!InUse(slot)) return;
    bits_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
    --used_;
}

bool SlotAllocator::InUse(std::uint32_t slot) const {
    return slot < count_ && (bits_[slot / 64] >> (slot % 64) & 1) != 0;
}

}  // namespace tavro::tun
