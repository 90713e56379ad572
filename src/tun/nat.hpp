// The TCP NAT of the capture engine. Written by hand because no well-kept library offers a
// user-space NAT table to drive from a packet loop; it is pure (no I/O, no clock: time is passed
// in) so it is tested and fuzzed on its own.
//
// The host's own TCP terminates every captured connection. An application's flow A:a → B:b is
// rewritten to F:f → L:l, where L:l is the engine's listener on the device address and F:f a
// fake peer unique to the flow; the listener's replies L:l → F:f are rewritten back to
// B:b → A:a. After `accept` the engine looks F:f up to learn A:a and B:b.
//
// Fake peers: IPv4 from 198.18.0.0/15, starting at 198.18.0.4 (.0 is the network, .1 the device,
// .2 the virtual resolver); IPv6 from the unique-local prefix fd54:6176:726f::/64, starting at
// ::4 in the same way. Neither is ever a local address of the host, which would drop the packets
// as martians. Each fake endpoint is a slot number: slot s of the table is peer address
// (first + s / kFakePortCount), port (kFirstFakePort + s % kFakePortCount), so the reverse
// direction needs no lookup structure at all.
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
#include "tun/slot_allocator.hpp"

namespace tavro::tun {

using NatTime = std::chrono::steady_clock::time_point;

// How long a mapping outlives its connection's close: long enough for the last ACK and any
// retransmitted FIN to find their way.
inline constexpr std::chrono::seconds kNatLinger{45};
// A connection that never completes its handshake.
inline constexpr std::chrono::seconds kNatHandshakeTimeout{60};
// An established connection with no packet either way: RFC 5382's least value for a NAT (2 h
// 4 min). The relay's own idle time-out closes the sockets well before, so in practice a
// mapping closes through its FINs; this only collects flows whose end the table never saw.
inline constexpr std::chrono::minutes kNatIdleTimeout{124};
inline constexpr std::size_t kNatDefaultCapacity = 32768;

inline constexpr std::uint16_t kFirstFakePort = 1024;
inline constexpr std::uint32_t kFakePortCount = 65536 - kFirstFakePort;

enum class NatState : std::uint8_t {
    SynSeen,      // the application's SYN, handshake not yet complete
    Established,
    FinSeen,      // one side has closed
    Closed,       // both FINs, a RST, or closed by the engine; kept kNatLinger
};

enum class NatRefusal : std::uint8_t {
    NoFlow,  // no mapping, and the packet is not a SYN that may open one
    Full,    // the table holds `capacity` mappings
};

// New addresses for a packet's source and destination.
struct NatRewrite {
    Endpoint src;
    Endpoint dst;
};

struct NatConfig {
    Endpoint listener4;  // the engine's listener, on the device's IPv4 address
    Endpoint listener6;  // and on its IPv6 one
    std::size_t capacity = kNatDefaultCapacity;
};

struct NatStats {
    std::uint64_t created = 0;
    std::uint64_t refusedFull = 0;
    std::uint64_t reaped = 0;
};

class NatTable {
  public:
    explicit NatTable(NatConfig config);

    // A packet from the application (A:a → B:b, TCP `flags`). A mapping alive for that 5-tuple is
    // reused; a closed one is reused for a straggler but not for a new SYN, which gets a fresh
    // fake peer. Only a SYN without ACK or RST opens a mapping. Returns F:f → L:l.
    std::expected<NatRewrite, NatRefusal> Outbound(const FlowKey& app, std::uint8_t flags,
                                                   NatTime now);

    // A packet from the listener to a fake peer (L:l → F:f). Returns B:b → A:a.
    std::expected<NatRewrite, NatRefusal> Inbound(const FlowKey& packet, std::uint8_t flags,
                                                  NatTime now);

    // The application's flow behind a fake peer, as accept reports it: A:a → B:b.
    std::optional<FlowKey> Lookup(const Endpoint& fake) const;
    std::optional<NatState> StateOf(const Endpoint& fake) const;

    // Marks a flow closed from outside (a failed dial answered with a reset, a relay that ended).
    void Close(const Endpoint& fake, NatTime now);

    // Frees every mapping closed kNatLinger ago or idle past its time-out; returns how many.
    std::size_t Reap(NatTime now);

    std::size_t size() const { return slots_.used(); }
    std::size_t capacity() const { return slots_.capacity(); }
    const NatStats& stats() const { return stats_; }
    const Endpoint& listener(Family f) const {
        return f == Family::V4 ? config_.listener4 : config_.listener6;
    }

  private:
    enum List : std::uint8_t { kHandshake, kActive, kClosed, kListCount };

    struct Entry {
        FlowKey app;
        NatTime touched{};  // last packet, or the close for a closed entry
        NatState state = NatState::SynSeen;
        bool finFromApp = false;
        bool finFromListener = false;
        bool synAcked = false;
        bool forwardLinked = false;  // `app` still leads here in forward_
    };

    Endpoint FakeOf(std::uint32_t slot, Family f) const;
    std::optional<std::uint32_t> SlotOf(const Endpoint& fake) const;
    NatRewrite ForwardRewrite(std::uint32_t slot) const;
    void Observe(std::uint32_t slot, bool fromApp, std::uint8_t flags, NatTime now);
    void MarkClosed(std::uint32_t slot, NatTime now);
    void Free(std::uint32_t slot);
    static List ListOf(NatState s);

    NatConfig config_;
    SlotAllocator slots_;
    std::vector<Entry> entries_;
    IndexLists lists_;
    std::unordered_map<FlowKey, std::uint32_t> forward_;
    NatStats stats_;
};

}  // namespace tavro::tun
