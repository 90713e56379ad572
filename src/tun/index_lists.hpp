// Doubly-linked lists threaded through the indices of a fixed slab: O(1) append, removal from the
// middle and move to the back. A list kept in order of last use expires from its front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::tun {

class IndexLists {
  public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    IndexLists(std::size_t nodes, std::size_t lists)
        : prev_(nodes, kNone), next_(nodes, kNone), ends_(lists) {}

    void PushBack(std::size_t list, std::uint32_t i) {
        Ends& e = ends_[list];
        prev_[i] = e.tail;
        next_[i] = kNone;
        if (e.tail != kNone) next_[e.tail] = i;
        else e.head = i;
        e.tail = i;
    }

    void Remove(std::size_t list, std::uint32_t i) {
        Ends& e = ends_[list];
        if (prev_[i] != kNone) next_[prev_[i]] = next_[i];
        else e.head = next_[i];
        if (next_[i] != kNone) prev_[next_[i]] = prev_[i];
        else e.tail = prev_[i];
        prev_[i] = next_[i] = kNone;
    }

    void MoveToBack(std::size_t list, std::uint32_t i) {
        if (ends_[list].tail == i) return;
        Remove(list, i);
        PushBack(list, i);
    }

    std::uint32_t Front(std::size_t list) const { return ends_[list].head; }

  private:
    struct Ends {
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
    };
    std::vector<std::uint32_t> prev_;
    std::vector<std::uint32_t> next_;
    std::vector<Ends> ends_;
};

}  // namespace tavro::tun
