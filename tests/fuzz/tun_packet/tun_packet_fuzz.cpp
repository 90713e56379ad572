// libFuzzer entry for the capture device's packet path. Any bytes, read as a bare packet: parsing
// never reads past the input, and a TCP or UDP packet taken through the NAT (rewrite to the fake
// peer and listener, parse again, rewrite back) comes back to the byte, and checksums that held
// still hold after each step: a full one, and the partial one of an offloaded packet. Read as a virtio-net header and the packet behind
// it: the header is parsed and checked against the packet without fault.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tun/nat.hpp"
#include "tun/packet.hpp"
#include "tun/packet_checksum.hpp"
#include "tun/packet_rewrite.hpp"
#include "tun/virtio_net.hpp"

namespace {

using namespace tavro::tun;

void Check(bool ok) {
    if (!ok) std::abort();
}

NatTable& Nat() {
    static NatTable nat(NatConfig{{*ParseIp("198.18.0.1"), 7890},
                                  {*ParseIp("fd54:6176:726f::1"), 7890},
                                  256});
    return nat;
}

std::size_t ChecksumAt(const PacketView& v) { return v.transportOffset + (v.isTcp() ? 16 : 6); }

// Equal but for the checksum fields, which may change between the two forms of zero.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               const PacketView& v) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool ipSum = v.family == Family::V4 && (i == 10 || i == 11);
        const bool l4Sum = i == ChecksumAt(v) || i == ChecksumAt(v) + 1;
        if (!ipSum && !l4Sum && a[i] != b[i]) return false;
    }
    const auto word = [](std::span<const std::uint8_t> p, std::size_t at) {
        return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
    };
    if (v.family == Family::V4 && !SameSum(word(a, 10), word(b, 10))) return false;
    return SameSum(word(a, ChecksumAt(v)), word(b, ChecksumAt(v)));
}

void RoundTrip(std::span<const std::uint8_t> original, const PacketView& v, ChecksumMode mode) {
    static std::uint64_t tick = 0;
    const NatTime now{std::chrono::seconds(++tick)};
    NatTable& nat = Nat();
    if (tick % 64 == 0) nat.Reap(now + kNatIdleTimeout);

    const FlowKey app{v.source(), v.destination()};
    const auto out = nat.Outbound(app, tcp_flags::kSyn, now);
    if (!out) return;  // a mix of families, or a full table
    const bool valid = ChecksumsValid(original, v, mode);

    std::vector<std::uint8_t> p(original.begin(), original.end());
    PacketView w = v;
    Check(RewriteEndpoints(p, w, out->src, out->dst, mode));
    const auto re = ParsePacket(p);
    Check(re.has_value());
    Check(re->source() == out->src && re->destination() == out->dst);
    Check(re->transport == v.transport && re->payloadOffset == v.payloadOffset &&
          re->payloadSize == v.payloadSize && re->size == v.size);
    Check(!valid || ChecksumsValid(p, *re, mode));

    const auto flow = nat.Lookup(out->src);
    Check(flow.has_value() && *flow == app);
    const auto back = nat.Inbound({out->dst, out->src}, tcp_flags::kAck, now);
    Check(back.has_value() && back->src == app.dst && back->dst == app.src);
    Check(RewriteEndpoints(p, w, flow->src, flow->dst, mode));
    Check(SameBytes(p, original, v));
    Check(!valid || ChecksumsValid(p, v, mode));
    nat.Close(out->src, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (const auto v = ParsePacket(in)) {
        Check(v->size <= in.size() && v->transportOffset <= v->payloadOffset &&
              v->payloadOffset + v->payloadSize <= v->size);
        if (v->isTcp() || v->isUdp()) {
            const auto packet = in.first(v->size);
            RoundTrip(packet, *v, ChecksumMode::Full);
            // As the device hands over a "needs checksum" packet: the field holds the
            // pseudo-header sum alone.
            std::vector<std::uint8_t> partial(packet.begin(), packet.end());
            const std::uint16_t pseudo =
                ComputeTransportChecksum(partial, *v, ChecksumMode::Partial);
            partial[ChecksumAt(*v)] = static_cast<std::uint8_t>(pseudo >> 8);
            partial[ChecksumAt(*v) + 1] = static_cast<std::uint8_t>(pseudo);
            RoundTrip(partial, *v, ChecksumMode::Partial);
        }
    }
    if (const auto h = ParseVirtioNetHeader(in)) {
        if (const auto v = ParsePacket(in.subspan(kVirtioNetHeaderSize))) {
            (void)ValidateVirtioNetHeader(*h, *v);
        }
    }
    return 0;
}
