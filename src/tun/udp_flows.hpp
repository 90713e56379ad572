// The UDP flows of the capture engine: one per (source, destination) as the application sent
// them, bounded, each expiring after an idle time-out. Pure bookkeeping: the engine attaches a
// socket to each flow id and closes it when the flow is reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tun/endpoint.hpp"
#include "tun/index_lists.hpp"

namespace tavro::tun {

using UdpTime = std::chrono::steady_clock::time_point;

// Without traffic either way for this long a flow ends: a minute covers DNS and request/answer
// protocols with room to spare, and a streaming flow is never idle that long.
inline constexpr std::chrono::seconds kUdpIdleTimeout{60};
inline constexpr std::size_t kUdpDefaultCapacity = 8192;

// A flow's handle. The generation tells a handle of a flow long gone from one of the flow that
// took its slot since.
struct UdpFlowId {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    friend bool operator==(const UdpFlowId&, const UdpFlowId&) = default;
};

struct UdpFlowRef {
    UdpFlowId id;
    bool created = false;  // a new flow: the engine dials for it
};

enum class UdpRefusal : std::uint8_t { Full };

class UdpFlowTable {
  public:
    explicit UdpFlowTable(std::size_t capacity = kUdpDefaultCapacity,
                          std::chrono::nanoseconds idleTimeout = kUdpIdleTimeout);

    // The flow of a datagram from the application, made when there is none; marks it active.
    std::expected<UdpFlowRef, UdpRefusal> Acquire(const FlowKey& key, UdpTime now);
    std::optional<UdpFlowId> Find(const FlowKey& key) const;
    // The flow's (source, destination); nothing for a stale handle.
    const FlowKey* Get(UdpFlowId id) const;
    // A reply went back on the flow. False for a stale handle.
    bool Touch(UdpFlowId id, UdpTime now);
    bool Remove(UdpFlowId id);

    // Removes every flow idle for the time-out, calling `expired(id)` for each.
    template <class F>
    std::size_t Reap(UdpTime now, F&& expired) {
        std::size_t n = 0;
        for (std::uint32_t s = lists_.Front(0);
             s != IndexLists::kNone && now - entries_[s].touched >= idleTimeout_; s = lists_.Front(0)) {
            const UdpFlowId id{s, entries_[s].generation};
            Free(s);
            expired(id);
            ++n;
        }
        return n;
    }

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return entries_.size(); }
    std::uint64_t refusedFull() const { return refusedFull_; }

  private:
    struct Entry {
        FlowKey key;
        UdpTime touched{};
        std::uint32_t generation = 0;
        bool live = false;
    };

    bool Valid(UdpFlowId id) const;
    void Free(std::uint32_t slot);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> free_;
    IndexLists lists_;
    std::unordered_map<FlowKey, std::uint32_t> index_;
    std::chrono::nanoseconds idleTimeout_;
    std::uint64_t refusedFull_ = 0;
};

}  // namespace tavro::tun
