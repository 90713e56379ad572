// Hands out numbers 0..count-1, never one still in use. A freed number comes back only after the
// cursor has gone round all the others, so a fake port is not reused while the host's TCP may
// still hold the old connection's state (TIME_WAIT) for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavro::tun {

class SlotAllocator {
  public:
    explicit SlotAllocator(std::size_t count);

    // The next free number at or after the cursor, wrapping; nothing when all are in use.
    std::optional<std::uint32_t> Allocate();
    void Release(std::uint32_t slot);
    bool InUse(std::uint32_t slot) const;

    std::size_t capacity() const { return count_; }
    std::size_t used() const { return used_; }

  private:
    std::vector<std::uint64_t> bits_;  // set = in use
    std::size_t count_;
    std::size_t used_ = 0;
    std::size_t cursor_ = 0;
};

}  // namespace tavro::tun
