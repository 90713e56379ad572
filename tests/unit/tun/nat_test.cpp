/*
 * Exercises the table that turns an application's TCP flow into a made-up peer talking to a
 * listener, and turns the listener's replies back. Outbound takes the flow key and the TCP flags
 * and gives the endpoints to write into the packet; the source it hands out is then the handle for
 * Inbound, Lookup, StateOf and Close. A mapping opens on a SYN, changes state with the flags seen
 * in both directions, and leaves the table in Reap. Time is passed in by the caller, so the tests
 * step it by hand from t0 and never sleep.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "tun/nat.hpp"
#include "tun/packet.hpp"
#include "tun/packet_checksum.hpp"
#include "tun/packet_rewrite.hpp"
#include "unit/tun/packets.hpp"

namespace tavro::tun {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace F = tcp_flags;

// The result of ParseIp is dereferenced unchecked, so the text must be a valid address literal.
Endpoint Ep(std::string_view ip, std::uint16_t port) { return {*ParseIp(ip), port}; }

const Endpoint kListener4 = Ep("198.18.0.1", 7890);
const Endpoint kListener6 = Ep("fd54:6176:726f::1", 7890);
const NatTime t0{};

NatConfig Config(std::size_t capacity = 64) { return {kListener4, kListener6, capacity}; }

// Within a family only the source port varies, so two calls with different ports give flows that
// share both addresses and the destination port.
FlowKey App(std::uint16_t port, Family f = Family::V4) {
    if (f == Family::V4) return {Ep("192.0.2.10", port), Ep("198.51.100.7", 443)};
    return {Ep("2001:db8::10", port), Ep("2001:db8:1::7", 443)};
}

TEST(NatTableTest, SynPacketRoundTripsThroughTheTable) {
    for (const auto* fixture : {&kSynV4, &kSynV6}) {
        NatTable nat(Config());
        auto p = *fixture;
        auto v = *ParsePacket(p);
        // The key is copied out before the rewrite because RewriteEndpoints also updates the view;
        // afterwards v.source() would give the fake peer.
        const FlowKey app{v.source(), v.destination()};

        auto out = nat.Outbound(app, v.tcp.flags, t0);
        ASSERT_TRUE(out);
        const Endpoint fake = out->src;
        EXPECT_EQ(out->dst, nat.listener(v.family));
        ASSERT_TRUE(RewriteEndpoints(p, v, out->src, out->dst, ChecksumMode::Full));
        EXPECT_TRUE(ChecksumsValid(p, v, ChecksumMode::Full));
        if (v.family == Family::V4) {
            // 198.18.0.0/15, past network, device and virtual resolver.
            EXPECT_EQ(fake.ip.bytes[0], 198);
            // The mask drops the lowest bit, so both 198.18.x.x and 198.19.x.x pass, which is what
            // a /15 spans.
            EXPECT_EQ(fake.ip.bytes[1] & 0xFE, 18);
            EXPECT_GE(fake.ip.bytes[3] + (fake.ip.bytes[2] << 8) + ((fake.ip.bytes[1] & 1) << 16), 4);
        } else {
            EXPECT_EQ(ToString(fake.ip).rfind("fd54:6176:726f::", 0), 0u) << ToString(fake.ip);
        }

        // What accept learns, and the listener's answer mapped back to the application.
        EXPECT_EQ(nat.Lookup(fake), app);
        auto back = nat.Inbound({nat.listener(v.family), fake}, F::kSyn | F::kAck, t0);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->src, app.dst);
        EXPECT_EQ(back->dst, app.src);

        // Undoing the forward rewrite gives the application's packet to the byte.
        ASSERT_TRUE(RewriteEndpoints(p, v, app.src, app.dst, ChecksumMode::Full));
        EXPECT_EQ(p, *fixture);
    }
}

TEST(NatTableTest, OnlyAFreshSynOpensAndAFlowKeepsItsMapping) {
    NatTable nat(Config());
    for (std::uint8_t flags : {std::uint8_t{F::kAck}, std::uint8_t{F::kSyn | F::kAck},
                               std::uint8_t{F::kRst}, std::uint8_t{F::kSyn | F::kRst},
                               std::uint8_t{F::kFin}, std::uint8_t{0}}) {
        // Two of these sets contain SYN, so testing for the SYN bit alone would not do: SYN with
        // ACK or with RST must be refused too.
        EXPECT_EQ(nat.Outbound(App(1000), flags, t0).error(), NatRefusal::NoFlow) << int(flags);
    }
    EXPECT_EQ(nat.size(), 0u);

    const auto first = nat.Outbound(App(1000), F::kSyn, t0);
    ASSERT_TRUE(first);
    // A retransmitted SYN and the data after the handshake reuse it; another port gets its own.
    EXPECT_EQ(nat.Outbound(App(1000), F::kSyn, t0 + 1s)->src, first->src);
    EXPECT_EQ(nat.Outbound(App(1000), F::kAck | F::kPsh, t0 + 2s)->src, first->src);
    const auto other = nat.Outbound(App(1001), F::kSyn, t0);
    ASSERT_TRUE(other);
    EXPECT_NE(other->src, first->src);
    EXPECT_EQ(nat.size(), 2u);
    EXPECT_EQ(nat.stats().created, 2u);

    // Replies only from the listener, only to a live fake peer.
    EXPECT_FALSE(nat.Inbound({Ep("198.18.0.1", 7891), first->src}, F::kAck, t0));
    EXPECT_FALSE(nat.Inbound({kListener6, first->src}, F::kAck, t0));
    EXPECT_FALSE(nat.Inbound({kListener4, Ep("198.18.0.200", 1024)}, F::kAck, t0));
    EXPECT_FALSE(nat.Inbound({kListener4, Ep("198.18.0.4", 80)}, F::kAck, t0));
    // The port is one in use, but the address is of the other family, so a match on the port alone
    // must not find the flow.
    EXPECT_FALSE(nat.Lookup(Ep("fd54:6176:726f::4", first->src.port)));
}

TEST(NatTableTest, StatesFollowTheConnection) {
    NatTable nat(Config());
    const FlowKey app = App(2000);
    const Endpoint fake = nat.Outbound(app, F::kSyn, t0)->src;
    const FlowKey reply{kListener4, fake};
    EXPECT_EQ(nat.StateOf(fake), NatState::SynSeen);
    ASSERT_TRUE(nat.Inbound(reply, F::kSyn | F::kAck, t0));
    // The listener's SYN|ACK is not enough to establish the flow; the application's ACK that
    // follows is.
    EXPECT_EQ(nat.StateOf(fake), NatState::SynSeen);
    ASSERT_TRUE(nat.Outbound(app, F::kAck, t0));
    EXPECT_EQ(nat.StateOf(fake), NatState::Established);
    ASSERT_TRUE(nat.Outbound(app, F::kFin | F::kAck, t0));
    EXPECT_EQ(nat.StateOf(fake), NatState::FinSeen);
    // The first FIN gave FinSeen; it takes one from the other direction as well to reach Closed.
    ASSERT_TRUE(nat.Inbound(reply, F::kFin | F::kAck, t0 + 1s));
    EXPECT_EQ(nat.StateOf(fake), NatState::Closed);
    // The last ACK still finds its way.
    EXPECT_TRUE(nat.Outbound(app, F::kAck, t0 + 2s));

    const Endpoint reset = nat.Outbound(App(2001), F::kSyn, t0)->src;
    ASSERT_TRUE(nat.Inbound({kListener4, reset}, F::kRst | F::kAck, t0));
    EXPECT_EQ(nat.StateOf(reset), NatState::Closed);
    const Endpoint refused = nat.Outbound(App(2002), F::kSyn, t0)->src;
    // Close ends a mapping without any packet, giving the same state as a reset does.
    nat.Close(refused, t0);
    EXPECT_EQ(nat.StateOf(refused), NatState::Closed);
}

TEST(NatTableTest, ClosedMappingsLingerThenAreReaped) {
    NatTable nat(Config());
    const FlowKey app = App(3000);
    const Endpoint fake = nat.Outbound(app, F::kSyn, t0)->src;
    ASSERT_TRUE(nat.Inbound({kListener4, fake}, F::kSyn | F::kAck, t0));
    ASSERT_TRUE(nat.Outbound(app, F::kAck, t0));
    ASSERT_TRUE(nat.Outbound(app, F::kRst, t0 + 10s));
    // Stragglers in the lingering time do not extend it.
    ASSERT_TRUE(nat.Inbound({kListener4, fake}, F::kAck, t0 + 30s));

    // The linger runs from the RST at 10 s and its end is inclusive: one millisecond earlier
    // nothing goes, at the exact instant the mapping does. Had the ACK at 30 s restarted it, the
    // second Reap would return 0.
    EXPECT_EQ(nat.Reap(t0 + 10s + kNatLinger - 1ms), 0u);
    EXPECT_EQ(nat.Lookup(fake), app);
    EXPECT_EQ(nat.Reap(t0 + 10s + kNatLinger), 1u);
    EXPECT_FALSE(nat.Lookup(fake));
    EXPECT_FALSE(nat.Inbound({kListener4, fake}, F::kAck, t0 + 60s));
    // Once reaped, the tuple is unknown again, and an ACK cannot reopen it, so the size stays
    // zero.
    EXPECT_FALSE(nat.Outbound(app, F::kAck, t0 + 60s));
    EXPECT_EQ(nat.size(), 0u);
    EXPECT_EQ(nat.stats().reaped, 1u);
}

TEST(NatTableTest, IdleMappingsTimeOutByState) {
    NatTable nat(Config());
    const Endpoint half = nat.Outbound(App(4000), F::kSyn, t0)->src;
    const FlowKey app = App(4001);
    const Endpoint open = nat.Outbound(app, F::kSyn, t0)->src;
    ASSERT_TRUE(nat.Inbound({kListener4, open}, F::kSyn | F::kAck, t0));
    ASSERT_TRUE(nat.Outbound(app, F::kAck, t0));

    // Both flows began at t0, but only the one that never got past its SYN falls under the
    // handshake timeout.
    EXPECT_EQ(nat.Reap(t0 + kNatHandshakeTimeout), 1u);
    EXPECT_FALSE(nat.Lookup(half));
    ASSERT_TRUE(nat.Lookup(open));
    // Traffic either way restarts the idle clock.
    ASSERT_TRUE(nat.Inbound({kListener4, open}, F::kAck, t0 + 1h));
    // Counted from t0 the flow would be due now; it survives because the packet at one hour moved
    // its deadline to an hour later.
    EXPECT_EQ(nat.Reap(t0 + kNatIdleTimeout), 0u);
    EXPECT_EQ(nat.Reap(t0 + 1h + kNatIdleTimeout - 1s), 0u);
    EXPECT_EQ(nat.Reap(t0 + 1h + kNatIdleTimeout), 1u);
    EXPECT_EQ(nat.size(), 0u);
}

TEST(NatTableTest, BoundRefusesNewFlowsUntilOneIsReaped) {
    NatTable nat(Config(3));
    std::vector<Endpoint> fakes;
    for (std::uint16_t port = 5000; port < 5003; ++port) {
        fakes.push_back(nat.Outbound(App(port), F::kSyn, t0)->src);
    }
    EXPECT_EQ(nat.Outbound(App(5003), F::kSyn, t0).error(), NatRefusal::Full);
    // The capacity is shared by both families: three IPv4 flows leave no room for an IPv6 one.
    EXPECT_EQ(nat.Outbound(App(5004, Family::V6), F::kSyn, t0).error(), NatRefusal::Full);
    EXPECT_EQ(nat.stats().refusedFull, 2u);
    // Live flows keep working while full.
    EXPECT_TRUE(nat.Outbound(App(5000), F::kAck, t0));

    nat.Close(fakes[1], t0);
    // A closed mapping still takes up a place until it is reaped, so closing alone makes no room.
    EXPECT_EQ(nat.Outbound(App(5003), F::kSyn, t0).error(), NatRefusal::Full);
    nat.Reap(t0 + kNatLinger);
    auto fresh = nat.Outbound(App(5003), F::kSyn, t0 + kNatLinger);
    ASSERT_TRUE(fresh);
    // Two old flows plus the new one: Reap took just the closed mapping, so the other two must not
    // be due at the end of the linger.
    EXPECT_EQ(nat.size(), 3u);
}

TEST(NatTableTest, NewConnectionOnAClosedTupleGetsItsOwnFakePeer) {
    NatTable nat(Config());
    const FlowKey app = App(6000);
    const Endpoint old = nat.Outbound(app, F::kSyn, t0)->src;
    ASSERT_TRUE(nat.Outbound(app, F::kRst, t0));
    // A SYN on a tuple whose mapping is closed opens a second mapping instead of reviving the
    // first, so late packets of the old connection cannot be mixed up with the new one.
    const auto again = nat.Outbound(app, F::kSyn, t0 + 1s);
    ASSERT_TRUE(again);
    EXPECT_NE(again->src, old);
    // Both map back while the old one lingers; forward goes to the new one.
    EXPECT_EQ(nat.Lookup(old), app);
    EXPECT_EQ(nat.Lookup(again->src), app);
    EXPECT_EQ(nat.Outbound(app, F::kAck, t0 + 2s)->src, again->src);
    nat.Reap(t0 + kNatLinger);
    EXPECT_FALSE(nat.Lookup(old));
    // Both mappings were opened under the same application key, so reaping the old one must leave
    // the forward entry that now belongs to the new one.
    EXPECT_EQ(nat.Outbound(app, F::kAck, t0 + kNatLinger)->src, again->src);
}

TEST(NatTableTest, FakePeerIsNeverOneInUse) {
    // Random opens, closes and reaps on a small table; every fake peer handed out must differ
    // from every one still mapped, and map back to its own flow.
    NatTable nat(Config(40));
    // The fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 rng(45);
    // The test's own model of the table: each fake peer that is still mapped, closed but lingering
    // ones included, with the flow it must map back to.
    std::map<Endpoint, FlowKey> live;
    NatTime now = t0;
    std::uint16_t nextPort = 1;
    for (int step = 0; step < 5000; ++step) {
        now += std::chrono::seconds(rng() % 5);
        const int action = static_cast<int>(rng() % 10);
        if (action < 6) {
            // The port advances even when the open is refused. With at most 5000 steps it cannot
            // wrap, so no tuple comes up twice.
            const FlowKey app = App(nextPort++, rng() % 2 ? Family::V4 : Family::V6);
            auto out = nat.Outbound(app, F::kSyn, now);
            if (!out) {
                ASSERT_EQ(out.error(), NatRefusal::Full);
                continue;
            }
            ASSERT_FALSE(live.contains(out->src)) << ToString(out->src);
            live.emplace(out->src, app);
        } else if (action < 9 && !live.empty()) {
            auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
            // The entry stays in the model, because a closed mapping can still be looked up until
            // a Reap removes it.
            nat.Close(it->first, now);
        } else {
            nat.Reap(now);
            // The model learns from Lookup which mappings have gone; the size comparison below
            // then catches a table whose count disagrees with what it can find.
            std::erase_if(live, [&](const auto& kv) { return !nat.Lookup(kv.first); });
        }
        ASSERT_EQ(nat.size(), live.size());
        for (const auto& [fake, app] : live) ASSERT_EQ(nat.Lookup(fake), app);
    }
    // Shows that the run did free many mappings, without which the check against handing out a
    // peer in use would prove little.
    EXPECT_GT(nat.stats().reaped, 100u);
}

}  // namespace
}  // namespace tavro::tun
