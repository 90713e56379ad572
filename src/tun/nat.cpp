/*
 * Gives each captured TCP flow a slot, and computes the fake peer from the slot number in both
 * directions. Outbound finds the flow in forward_ or allocates a slot, while Inbound turns the
 * fake destination back into its slot. Packets of known flows pass through Observe, which advances
 * the state and keeps the slot in the list for that state. Each list is ordered by `touched`, so
 * Reap only looks at the fronts; this relies on callers passing times that don't go backwards.
 * Nothing here locks, so calls must not overlap.
 */
#include "tun/nat.hpp"

#include <algorithm>
#include <array>

#include "tun/packet.hpp"

namespace tavro::tun {
namespace {

namespace flags = tcp_flags;

// 198.18.0.4: the first address of 198.18.0.0/15 after network, device and virtual resolver.
constexpr std::uint32_t kFirstFake4 = 0xC6120004;
// fd54:6176:726f::4, the same offset in the IPv6 prefix.
constexpr std::array<std::uint8_t, 8> kFake6Prefix{0xfd, 0x54, 0x61, 0x76, 0x72, 0x6f, 0, 0};
constexpr std::uint64_t kFirstFake6Host = 4;
// Keeps the v4 peers inside 198.18.0.0/15 (and well away from its broadcast address).
constexpr std::size_t kMaxCapacity = std::size_t{kFakePortCount} * 1024;

// A plain SYN (0x02) or one with the ECN bits (0xC2) opens a flow; a SYN-ACK (0x12) doesn't.
bool OpensFlow(std::uint8_t f) {
    return (f & flags::kSyn) != 0 && (f & (flags::kAck | flags::kRst)) == 0;
}

std::uint32_t LoadV4(const IpAddr& a) {
    return std::uint32_t{a.bytes[0]} << 24 | std::uint32_t{a.bytes[1]} << 16 |
           std::uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}

}  // namespace

NatTable::NatTable(NatConfig config)
    : config_(config),
      slots_(std::clamp<std::size_t>(config.capacity, 1, kMaxCapacity)),
      entries_(slots_.capacity()),
      lists_(slots_.capacity(), kListCount) {
    forward_.reserve(slots_.capacity());
}

Endpoint NatTable::FakeOf(std::uint32_t slot, Family f) const {
    const std::uint32_t host = slot / kFakePortCount;
    const auto port = static_cast<std::uint16_t>(kFirstFakePort + slot % kFakePortCount);
    if (f == Family::V4) return {IpAddr::V4(kFirstFake4 + host), port};
    IpAddr a;
    a.family = Family::V6;
    std::ranges::copy(kFake6Prefix, a.bytes.begin());
    const std::uint64_t id = kFirstFake6Host + host;
    for (int i = 0; i < 8; ++i) a.bytes[15 - i] = static_cast<std::uint8_t>(id >> (8 * i));
    return {a, port};
}

std::optional<std::uint32_t> NatTable::SlotOf(const Endpoint& fake) const {
    if (fake.port < kFirstFakePort) return std::nullopt;
    std::uint64_t host = 0;
    if (fake.ip.family == Family::V4) {
        const std::uint32_t a = LoadV4(fake.ip);
        if (a < kFirstFake4) return std::nullopt;
        host = a - kFirstFake4;
    } else {
        if (!std::equal(kFake6Prefix.begin(), kFake6Prefix.end(), fake.ip.bytes.begin())) {
            return std::nullopt;
        }
        std::uint64_t id = 0;
        for (int i = 8; i < 16; ++i) id = id << 8 | fake.ip.bytes[i];
        if (id < kFirstFake6Host) return std::nullopt;
        host = id - kFirstFake6Host;
    }
    const std::uint64_t slot = host * kFakePortCount + (fake.port - kFirstFakePort);
    if (slot >= slots_.capacity()) return std::nullopt;
    const auto s = static_cast<std::uint32_t>(slot);
    // One slot number can be written as an IPv4 or an IPv6 peer, but only the form matching the
    // flow's family was handed out.
    if (!slots_.InUse(s) || entries_[s].app.src.ip.family != fake.ip.family) return std::nullopt;
    return s;
}

NatRewrite NatTable::ForwardRewrite(std::uint32_t slot) const {
    const Family f = entries_[slot].app.src.ip.family;
    return {FakeOf(slot, f), listener(f)};
}

// Removal from a list finds the list through the state, so callers must ask before they change the
// state.
NatTable::List NatTable::ListOf(NatState s) {
    switch (s) {
        case NatState::SynSeen: return kHandshake;
        case NatState::Established:
        case NatState::FinSeen: return kActive;
        case NatState::Closed: break;
    }
    return kClosed;
}

std::expected<NatRewrite, NatRefusal> NatTable::Outbound(const FlowKey& app, std::uint8_t f,
                                                         NatTime now) {
    if (auto it = forward_.find(app); it != forward_.end()) {
        const std::uint32_t slot = it->second;
        // A straggler on a closed mapping still gets rewritten: Observe ignores it and the old
        // fake peer is returned.
        if (entries_[slot].state != NatState::Closed || !OpensFlow(f)) {
            Observe(slot, true, f, now);
            return ForwardRewrite(slot);
        }
        // A new connection on a 5-tuple whose last one just closed: the host may still hold the
        // old one in TIME_WAIT under the old fake peer, so this one gets its own. The old
        // mapping lingers for the reverse direction only.
        entries_[slot].forwardLinked = false;
        forward_.erase(it);
    }
    if (!OpensFlow(f)) return std::unexpected(NatRefusal::NoFlow);
    if (app.src.ip.family != app.dst.ip.family) return std::unexpected(NatRefusal::NoFlow);
    const auto slot = slots_.Allocate();
    // Closed mappings keep their slots until Reap frees them, so a table full of lingering flows
    // refuses new ones.
    if (!slot) {
        ++stats_.refusedFull;
        return std::unexpected(NatRefusal::Full);
    }
    entries_[*slot] = Entry{.app = app, .touched = now, .forwardLinked = true};
    lists_.PushBack(kHandshake, *slot);
    forward_.emplace(app, *slot);
    ++stats_.created;
    return ForwardRewrite(*slot);
}

std::expected<NatRewrite, NatRefusal> NatTable::Inbound(const FlowKey& packet, std::uint8_t f,
                                                        NatTime now) {
    const auto slot = SlotOf(packet.dst);
    if (!slot || packet.src != listener(packet.dst.ip.family)) {
        return std::unexpected(NatRefusal::NoFlow);
    }
    // A RST or final FIN closes the mapping here but leaves the entry in place, so that packet
    // itself is still rewritten.
    Observe(*slot, false, f, now);
    const Entry& e = entries_[*slot];
    return NatRewrite{e.app.dst, e.app.src};
}

std::optional<FlowKey> NatTable::Lookup(const Endpoint& fake) const {
    const auto slot = SlotOf(fake);
    if (!slot) return std::nullopt;
    return entries_[*slot].app;
}

std::optional<NatState> NatTable::StateOf(const Endpoint& fake) const {
    const auto slot = SlotOf(fake);
    if (!slot) return std::nullopt;
    return entries_[*slot].state;
}

void NatTable::Close(const Endpoint& fake, NatTime now) {
    if (const auto slot = SlotOf(fake)) MarkClosed(*slot, now);
}

// A RST closes at once, and so does the second of the two FINs, without waiting for its ACK; the
// linger time covers what follows.
void NatTable::Observe(std::uint32_t slot, bool fromApp, std::uint8_t f, NatTime now) {
    Entry& e = entries_[slot];
    // A closed mapping's clock runs from its close, whatever stragglers follow.
    if (e.state == NatState::Closed) return;
    if ((f & flags::kRst) != 0) return MarkClosed(slot, now);
    if ((f & flags::kFin) != 0) (fromApp ? e.finFromApp : e.finFromListener) = true;
    if (e.finFromApp && e.finFromListener) return MarkClosed(slot, now);

    const List before = ListOf(e.state);
    if (!fromApp && (f & (flags::kSyn | flags::kAck)) == (flags::kSyn | flags::kAck)) {
        e.synAcked = true;
    }
    // The handshake needs all three steps: the SYN created the entry, a SYN-ACK from the listener
    // set synAcked, and now an ACK without SYN comes from the application. An ACK before the
    // SYN-ACK leaves the state at SynSeen.
    if (e.state == NatState::SynSeen && fromApp && e.synAcked && (f & flags::kSyn) == 0 &&
        (f & flags::kAck) != 0) {
        e.state = NatState::Established;
    }
    if (e.finFromApp || e.finFromListener) e.state = NatState::FinSeen;
    e.touched = now;
    const List after = ListOf(e.state);
    // The slot goes to the back even when its list stays the same, because `touched` was just
    // renewed and the list must remain sorted by it.
    if (after != before) {
        lists_.Remove(before, slot);
        lists_.PushBack(after, slot);
    } else {
        lists_.MoveToBack(after, slot);
    }
}

// Does nothing on a closed entry, so repeated closes don't restart the linger. The slot leaves its
// old list before the state changes, as ListOf would otherwise name the wrong one.
void NatTable::MarkClosed(std::uint32_t slot, NatTime now) {
    Entry& e = entries_[slot];
    if (e.state == NatState::Closed) return;
    lists_.Remove(ListOf(e.state), slot);
    e.state = NatState::Closed;
    e.touched = now;
    lists_.PushBack(kClosed, slot);
}

void NatTable::Free(std::uint32_t slot) {
    Entry& e = entries_[slot];
    lists_.Remove(ListOf(e.state), slot);
    // An unlinked entry's 5-tuple may already lead to a newer slot, and erasing it would cut off
    // that live connection.
    if (e.forwardLinked) forward_.erase(e.app);
    e = Entry{};
    slots_.Release(slot);
    ++stats_.reaped;
}

std::size_t NatTable::Reap(NatTime now) {
    std::size_t freed = 0;
    const auto sweep = [&](List list, NatTime::duration timeout) {
        // Free unlinks the front, so it is read again each round, and the first entry still in
        // time ends the sweep. With a 45 s linger, a flow closed at 100 s is freed from 145 s on.
        for (std::uint32_t s = lists_.Front(list);
             s != IndexLists::kNone && now - entries_[s].touched >= timeout;
             s = lists_.Front(list)) {
            Free(s);
            ++freed;
        }
    };
    sweep(kClosed, kNatLinger);
    sweep(kHandshake, kNatHandshakeTimeout);
    sweep(kActive, kNatIdleTimeout);
    return freed;
}

}  // namespace tavro::tun
