// A set of IP networks kept as sorted, disjoint, inclusive address ranges. Nested and adjacent
// networks merge on insertion, so a lookup is one binary search whatever the number of networks
// or distinct prefix lengths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavro::rules {

template <class T>
class RangeSet {
public:
    void Insert(T first, T last) {
        // First range whose end reaches first-1 (touching ranges merge too).
        auto it = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                                   [](const Range& r, T v) { return r.last < v && r.last + 1 < v; });
        if (it == ranges_.end() || (last != T(~T(0)) && it->first > last + 1)) {
            ranges_.insert(it, Range{first, last});
            return;
        }
        // Merge every range overlapping or touching [first, last].
        auto end = it;
        T lo = std::min(first, it->first), hi = last;
        while (end != ranges_.end() && (hi == T(~T(0)) || end->first <= hi + 1)) {
            hi = std::max(hi, end->last);
            ++end;
        }
        *it = Range{lo, hi};
        ranges_.erase(it + 1, end);
    }
    bool Contains(T v) const {
        // The last range starting at or before v, halving the span by a select rather than a
        // branch: the address decides each step, so a branch would be mispredicted at about
        // half of them, some dozen times per lookup of a large list.
        std::size_t n = ranges_.size();
        if (n == 0) return false;
        const Range* base = ranges_.data();
        while (n > 1) {
            const std::size_t half = n / 2;
            base = base[half].first <= v ? base + half : base;
            n -= half;
        }
        return base->first <= v && v <= base->last;
    }
    std::size_t RangeCount() const { return ranges_.size(); }
    std::size_t MemoryBytes() const { return ranges_.capacity() * sizeof(Range); }
    void Compact() { ranges_.shrink_to_fit(); }

private:
    struct Range {
        T first;
        T last;
    };
    std::vector<Range> ranges_;
};

using Ipv4Ranges = RangeSet<std::uint32_t>;
using Ipv6Ranges = RangeSet<unsigned __int128>;

}  // namespace tavro::rules
