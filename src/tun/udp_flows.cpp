/*
 * Keeps a fixed array of flow slots, found by key through a hash index and ordered by last
 * activity in list 0. A slot is either on the free stack or in both the index and the list, and
 * the functions here move it between the two. Acquiring or touching a flow sends it to the back,
 * so the front has been idle longest and reaping can stop at the first flow still fresh.
 */
#include "tun/udp_flows.hpp"

#include <algorithm>

namespace tavro::tun {

// A capacity of 0 is raised to 1. entries_ never grows afterwards, so slot numbers stay valid
// indexes.
UdpFlowTable::UdpFlowTable(std::size_t capacity, std::chrono::nanoseconds idleTimeout)
    : entries_(std::max<std::size_t>(capacity, 1)),
      lists_(entries_.size(), 1),
      idleTimeout_(idleTimeout) {
    free_.reserve(entries_.size());
    // Lowest slots first, so a lightly used table stays in few cache lines.
    for (std::size_t i = entries_.size(); i-- > 0;) free_.push_back(static_cast<std::uint32_t>(i));
    index_.reserve(entries_.size());
}

std::expected<UdpFlowRef, UdpRefusal> UdpFlowTable::Acquire(const FlowKey& key, UdpTime now) {
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].touched = now;
        lists_.MoveToBack(0, it->second);
        return UdpFlowRef{{it->second, entries_[it->second].generation}, false};
    }
    // A full table refuses the newcomer and counts it; no live flow is evicted.
    if (free_.empty()) {
        ++refusedFull_;
        return std::unexpected(UdpRefusal::Full);
    }
    const std::uint32_t s = free_.back();
    free_.pop_back();
    Entry& e = entries_[s];
    e.key = key;
    e.touched = now;
    e.live = true;
    lists_.PushBack(0, s);
    index_.emplace(key, s);
    return UdpFlowRef{{s, e.generation}, true};
}

std::optional<UdpFlowId> UdpFlowTable::Find(const FlowKey& key) const {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return UdpFlowId{it->second, entries_[it->second].generation};
}

bool UdpFlowTable::Valid(UdpFlowId id) const {
    return id.slot < entries_.size() && entries_[id.slot].live &&
           entries_[id.slot].generation == id.generation;
}

const FlowKey* UdpFlowTable::Get(UdpFlowId id) const {
    return Valid(id) ? &entries_[id.slot].key : nullptr;
}

bool UdpFlowTable::Touch(UdpFlowId id, UdpTime now) {
    if (!Valid(id)) return false;
    entries_[id.slot].touched = now;
    lists_.MoveToBack(0, id.slot);
    return true;
}

bool UdpFlowTable::Remove(UdpFlowId id) {
    if (!Valid(id)) return false;
    Free(id.slot);
    return true;
}

void UdpFlowTable::Free(std::uint32_t slot) {
    Entry& e = entries_[slot];
    lists_.Remove(0, slot);
    index_.erase(e.key);
    e.live = false;
    // Makes outstanding handles stale: {3, 0} fails Valid once slot 3 is at generation 1.
    ++e.generation;
    free_.push_back(slot);
}

}  // namespace tavro::tun
