/*
 * Checks the table that maps a source and destination pair to a UDP flow, and the slot allocator,
 * which hands out small integers from a fixed range. A flow handle names a slot but goes stale
 * once its flow is gone, even when another flow takes the same slot. Time is passed in by the
 * caller, so expiry is tested without sleeping.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tun/slot_allocator.hpp"
#include "tun/udp_flows.hpp"

namespace tavro::tun {
namespace {

using namespace std::chrono_literals;

// Two keys differ as soon as either port does; the addresses stay the same.
FlowKey Key(std::uint16_t srcPort, std::uint16_t dstPort = 53) {
    return {{*ParseIp("192.0.2.10"), srcPort}, {*ParseIp("198.51.100.53"), dstPort}};
}

const UdpTime t0{};

TEST(TunUdpFlowTest, OneFlowPerSourceAndDestination) {
    UdpFlowTable flows(4);
    auto a = flows.Acquire(Key(1000), t0);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->created);
    // Acquiring a known key returns the existing handle with created false, so a caller can tell
    // whether it has to set up a new flow.
    auto again = flows.Acquire(Key(1000), t0 + 1s);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->id, a->id);
    auto otherDst = flows.Acquire(Key(1000, 54), t0);
    EXPECT_TRUE(otherDst->created);
    EXPECT_NE(otherDst->id, a->id);
    EXPECT_EQ(*flows.Get(a->id), Key(1000));
    EXPECT_EQ(flows.Find(Key(1000, 54)), otherDst->id);
    EXPECT_FALSE(flows.Find(Key(1001)));
}

TEST(TunUdpFlowTest, BoundedAndIdleFlowsExpire) {
    UdpFlowTable flows(2, 60s);
    const auto a = flows.Acquire(Key(1), t0)->id;
    const auto b = flows.Acquire(Key(2), t0)->id;
    EXPECT_EQ(flows.Acquire(Key(3), t0).error(), UdpRefusal::Full);
    EXPECT_EQ(flows.refusedFull(), 1u);

    // A reply keeps `b` alive; `a` expires, its handle goes stale and its slot serves anew.
    EXPECT_TRUE(flows.Touch(b, t0 + 30s));
    std::vector<UdpFlowId> expired;
    // At t0 + 60s flow a has been idle for exactly the limit, which already counts as expired,
    // while b was touched at 30s and has 30s left.
    EXPECT_EQ(flows.Reap(t0 + 60s, [&](UdpFlowId id) { expired.push_back(id); }), 1u);
    EXPECT_EQ(expired, std::vector<UdpFlowId>{a});
    EXPECT_EQ(flows.Get(a), nullptr);
    EXPECT_FALSE(flows.Touch(a, t0 + 60s));
    EXPECT_FALSE(flows.Remove(a));
    const auto c = flows.Acquire(Key(3), t0 + 60s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id.slot, a.slot);
    EXPECT_EQ(flows.Get(a), nullptr);

    EXPECT_TRUE(flows.Remove(b));
    EXPECT_EQ(flows.size(), 1u);
    // Flow c was last used at t0 + 60s, so it reaches its limit exactly here.
    EXPECT_EQ(flows.Reap(t0 + 120s, [](UdpFlowId) {}), 1u);
    EXPECT_EQ(flows.size(), 0u);
}

TEST(TunSlotAllocatorTest, FreedSlotsComeBackOnlyAfterTheOthers) {
    SlotAllocator slots(70);  // not a multiple of the word size
    std::vector<std::uint32_t> got;
    while (auto s = slots.Allocate()) got.push_back(*s);
    ASSERT_EQ(got.size(), 70u);
    EXPECT_EQ(got.back(), 69u);
    EXPECT_EQ(slots.used(), 70u);

    slots.Release(5);
    slots.Release(66);
    slots.Release(66);  // twice is once
    EXPECT_EQ(slots.used(), 68u);
    EXPECT_FALSE(slots.InUse(66));
    // The first number past the range is answered with false and is not an error.
    EXPECT_FALSE(slots.InUse(70));
    EXPECT_EQ(slots.Allocate(), 5u);  // the cursor wrapped to the start
    EXPECT_EQ(slots.Allocate(), 66u);
    EXPECT_FALSE(slots.Allocate());
    slots.Release(3);
    slots.Release(68);
    // The last slot handed out was 66, so the search goes on to 68 before it wraps round to 3,
    // though 3 was freed first.
    EXPECT_EQ(slots.Allocate(), 68u);  // onward from the last one handed out, then round
    EXPECT_EQ(slots.Allocate(), 3u);
}

}  // namespace
}  // namespace tavro::tun
