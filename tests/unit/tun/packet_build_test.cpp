/*
 * Checks the code that writes whole UDP, ICMP echo and TCP reset packets into a caller's buffer,
 * and the code that replaces the endpoints of an existing packet in place. Built packets are
 * mostly judged by reading them back: the builder returns a length, that many bytes go through
 * ParsePacket, and the resulting view serves both the field checks and ChecksumsValid. Rewrites
 * are judged by undoing them and comparing with the untouched fixture. A view describes one
 * particular packet, so the rewrite tests pass the packet and its view together and rely on the
 * view being kept up to date.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tun/packet.hpp"
#include "tun/packet_build.hpp"
#include "tun/packet_checksum.hpp"
#include "tun/packet_rewrite.hpp"
#include "unit/tun/packets.hpp"

namespace tavro::tun {
namespace {

using namespace test;

Endpoint Ep(std::string_view ip, std::uint16_t port) { return {*ParseIp(ip), port}; }

// Copies out the transport payload at the offsets the parser reports. The packet must parse, since
// the result is dereferenced unchecked.
std::vector<std::uint8_t> Payload(const std::vector<std::uint8_t>& packet) {
    const auto v = *ParsePacket(packet);
    return {packet.begin() + static_cast<long>(v.payloadOffset),
            packet.begin() + static_cast<long>(v.payloadOffset + v.payloadSize)};
}

TEST(PacketBuildTest, UdpPacketMatchesAHostStackOne) {
    std::array<std::uint8_t, 2048> out{};
    auto n = BuildUdpPacket(out, Ep("192.0.2.10", 53000), Ep("198.51.100.53", 53), Payload(kUdpV4));
    ASSERT_TRUE(n);
    // Comparing every byte also pins the header fields the caller does not pass: identification 0,
    // the don't-fragment bit and TTL 64, as the fixture has them.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(*n)), kUdpV4);

    // IPv6 (without the fixture's extension headers): parses back with a valid checksum.
    const auto ping = Payload(kUdpV6Ext);
    auto n6 = BuildUdpPacket(out, Ep("2001:db8:1::7", 4433), Ep("2001:db8::10", 5353), ping);
    ASSERT_TRUE(n6);
    // The payload is the four bytes of "ping", so the packet is 40 + 8 + 4 = 52 bytes.
    EXPECT_EQ(*n6, 40u + 8 + ping.size());
    const std::span<const std::uint8_t> built(out.data(), *n6);
    auto v = ParsePacket(built);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->isUdp());
    EXPECT_EQ(v->source(), Ep("2001:db8:1::7", 4433));
    EXPECT_EQ(v->destination(), Ep("2001:db8::10", 5353));
    EXPECT_TRUE(ChecksumsValid(built, *v, ChecksumMode::Full));
}

TEST(PacketBuildTest, PayloadReceivedInPlaceIsNotDisturbed) {
    for (Family f : {Family::V4, Family::V6}) {
        const bool v4 = f == Family::V4;
        const Endpoint from = v4 ? Ep("198.51.100.53", 53) : Ep("2001:db8:1::7", 53);
        const Endpoint to = v4 ? Ep("192.0.2.10", 53000) : Ep("2001:db8::10", 53000);
        std::array<std::uint8_t, 512> out{};
        // The payload is a view into the output buffer itself, so the builder has to write its
        // headers in front of these five bytes without clearing or moving over them.
        const auto body = std::span(out).subspan(UdpHeaderRoom(f), 5);
        std::ranges::copy(std::string_view("abcde"), body.begin());
        auto n = BuildUdpPacket(out, from, to, body);
        ASSERT_TRUE(n);
        auto v = ParsePacket(std::span(out).first(*n));
        ASSERT_TRUE(v);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(out.data() + v->payloadOffset),
                                   v->payloadSize),
                  "abcde");
        EXPECT_TRUE(ChecksumsValid(std::span(out).first(*n), *v, ChecksumMode::Full));
    }
}

TEST(PacketBuildTest, ComputedZeroUdpChecksumIsSentAsAllOnes) {
    std::array<std::uint8_t, 128> out{};
    const Endpoint from = Ep("198.51.100.53", 53);
    const Endpoint to = Ep("192.0.2.10", 53000);
    // With a zero payload word the checksum is ~s; a payload word of 0xFFFF - s makes the sum
    // negative zero, so the computed checksum is zero.
    ASSERT_TRUE(BuildUdpPacket(out, from, to, std::array<std::uint8_t, 2>{}));
    // Bytes 26 and 27 are the UDP checksum, six bytes into the header that follows the 20-byte
    // IPv4 one. Here it comes out as 0x4429, so s is 0xBBD6.
    const auto s = static_cast<std::uint16_t>(~(out[26] << 8 | out[27]));
    // With s = 0xBBD6 this is 0x4429, and the two add up to 0xFFFF, whose complement is zero. It
    // holds for the second packet because endpoints and length stay the same and only the payload
    // word changes.
    const auto w = static_cast<std::uint16_t>(0xFFFF - s);
    const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(w >> 8),
                                              static_cast<std::uint8_t>(w)};
    auto n = BuildUdpPacket(out, from, to, payload);
    ASSERT_TRUE(n);
    // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero has to go
    // out as 0xFFFF, which is equal to it in ones' complement.
    EXPECT_EQ(out[26] << 8 | out[27], 0xFFFF);
    EXPECT_TRUE(ChecksumsValid(std::span(out).first(*n), *ParsePacket(std::span(out).first(*n)),
                               ChecksumMode::Full));
}

TEST(PacketBuildTest, IcmpEchoRepliesAnswerTheRequest) {
    for (const auto* request : {&kIcmpEchoV4, &kIcmpEchoV6}) {
        const auto req = *ParsePacket(*request);
        std::array<std::uint8_t, 256> out{};
        // The addresses are swapped, since the reply comes from the host that was pinged.
        // Identifier, sequence number and payload are handed on unchanged, as the sender matches
        // replies by them.
        auto n = BuildIcmpEchoReply(out, req.dst, req.src, req.icmp.id, req.icmp.seq,
                                    Payload(*request));
        ASSERT_TRUE(n);
        const std::span<const std::uint8_t> built(out.data(), *n);
        auto v = ParsePacket(built);
        ASSERT_TRUE(v);
        // The family is needed because the type numbers differ: an echo reply is 0 in ICMP and 129
        // in ICMPv6.
        EXPECT_TRUE(v->icmp.isEchoReply(req.family));
        EXPECT_EQ(v->src, req.dst);
        EXPECT_EQ(v->dst, req.src);
        EXPECT_EQ(v->icmp.id, req.icmp.id);
        EXPECT_EQ(v->icmp.seq, req.icmp.seq);
        EXPECT_EQ(Payload({built.begin(), built.end()}), Payload(*request));
        EXPECT_TRUE(ChecksumsValid(built, *v, ChecksumMode::Full));
    }
}

TEST(PacketBuildTest, ResetAnswersASynInBothFamilies) {
    for (const auto* syn : {&kSynV4, &kSynV6}) {
        const auto req = *ParsePacket(*syn);
        std::array<std::uint8_t, 128> out{};
        // The SYN itself uses up one sequence number, so the acknowledgement is one past it:
        // 0x5c2e1a01 in the IPv4 fixture gives 0x5c2e1a02.
        auto n = BuildTcpReset(out, req.destination(), req.source(), 0, req.tcp.seq + 1);
        ASSERT_TRUE(n);
        const std::span<const std::uint8_t> built(out.data(), *n);
        auto v = ParsePacket(built);
        ASSERT_TRUE(v);
        ASSERT_TRUE(v->isTcp());
        EXPECT_EQ(v->source(), req.destination());
        EXPECT_EQ(v->destination(), req.source());
        // The application's stack takes a reset in SYN-SENT only when it acknowledges the SYN.
        EXPECT_EQ(v->tcp.flags, tcp_flags::kRst | tcp_flags::kAck);
        EXPECT_EQ(v->tcp.ack, req.tcp.seq + 1);
        EXPECT_EQ(v->payloadSize, 0u);
        EXPECT_TRUE(ChecksumsValid(built, *v, ChecksumMode::Full));
    }
}

TEST(PacketBuildTest, RefusesWhatCannotBeBuilt) {
    // Larger than any packet tried here, so that the size refusals below come from the length
    // fields and not from the buffer.
    std::vector<std::uint8_t> out(70000);
    const Endpoint v4 = Ep("192.0.2.1", 1);
    const Endpoint v6 = Ep("2001:db8::1", 1);
    EXPECT_EQ(BuildUdpPacket(out, v4, v6, {}).error(), BuildError::FamilyMismatch);
    // An empty IPv4 datagram needs 20 + 8 = 28 bytes; 27 is one short, and 28 is accepted just
    // below.
    EXPECT_EQ(BuildUdpPacket(std::span(out).first(27), v4, v4, {}).error(),
              BuildError::BufferTooSmall);
    EXPECT_TRUE(BuildUdpPacket(std::span(out).first(28), v4, v4, {}));
    // The largest payloads: IPv4's total length counts its own header, IPv6's does not.
    const std::vector<std::uint8_t> big(65535 - 8 + 1);
    // 65535 - 28 = 65507 bytes. One more makes the total length 65536, which no longer fits its
    // 16-bit field.
    const auto largest4 = std::span(big).first(65535 - 28);
    EXPECT_TRUE(BuildUdpPacket(out, v4, v4, largest4));
    EXPECT_EQ(BuildUdpPacket(out, v4, v4, std::span(big).first(largest4.size() + 1)).error(),
              BuildError::TooLarge);
    // 65527 payload bytes and the 8-byte UDP header fill the 16-bit length exactly; the full 65528
    // bytes of big go one over.
    EXPECT_TRUE(BuildUdpPacket(out, v6, v6, std::span(big).first(big.size() - 1)));
    EXPECT_EQ(BuildUdpPacket(out, v6, v6, big).error(), BuildError::TooLarge);
    EXPECT_EQ(BuildIcmpEchoReply(out, v4.ip, v6.ip, 1, 1, {}).error(), BuildError::FamilyMismatch);
}

TEST(PacketRewriteTest, RoundTripIsByteExactInBothModes) {
    const Endpoint fake4 = Ep("198.18.0.4", 1024);
    const Endpoint listener4 = Ep("198.18.0.1", 7890);
    const Endpoint fake6 = Ep("fd54:6176:726f::4", 1024);
    const Endpoint listener6 = Ep("fd54:6176:726f::1", 7890);
    for (const Fixture& f : kTcpUdpFixtures) {
        for (ChecksumMode mode : {ChecksumMode::Full, ChecksumMode::Partial}) {
            auto p = *f.bytes;
            auto v = *ParsePacket(p);
            // The original endpoints are saved now because the rewrite below changes the view they
            // are read from.
            const Endpoint src = v.source();
            const Endpoint dst = v.destination();
            const bool v4 = v.family == Family::V4;
            ASSERT_TRUE(RewriteEndpoints(p, v, v4 ? fake4 : fake6, v4 ? listener4 : listener6, mode));
            auto reparsed = ParsePacket(p);
            ASSERT_TRUE(reparsed);
            EXPECT_EQ(reparsed->source(), v4 ? fake4 : fake6);
            EXPECT_EQ(reparsed->destination(), v4 ? listener4 : listener6);
            // The view passed in must follow the packet: it has to agree with a fresh parse, as
            // the rewrite back uses it again without parsing.
            EXPECT_EQ(reparsed->source(), v.source());
            EXPECT_EQ(reparsed->payloadSize, v.payloadSize);
            ASSERT_TRUE(RewriteEndpoints(p, v, src, dst, mode));
            // Equality covers the checksum fields too, so in either mode the second rewrite has to
            // cancel exactly what the first did to them.
            EXPECT_EQ(p, *f.bytes) << f.name;
        }
    }
}

TEST(PacketRewriteTest, RefusesWhatItCannotRewrite) {
    auto ping = kIcmpEchoV4;
    auto v = *ParsePacket(ping);
    // An echo request has no ports to rewrite, so the call is refused even though the endpoints
    // asked for are the ones it already has.
    EXPECT_FALSE(RewriteEndpoints(ping, v, v.source(), v.destination(), ChecksumMode::Full));
    auto syn = kSynV4;
    auto sv = *ParsePacket(syn);
    EXPECT_FALSE(RewriteEndpoints(syn, sv, Ep("2001:db8::1", 1), sv.destination(),
                                  ChecksumMode::Full));
    // A refused rewrite must leave the packet as it was; the family is to be checked before any
    // byte is written.
    EXPECT_EQ(syn, kSynV4);
    // IPv4 UDP sent without a checksum keeps none, while the header checksum follows.
    auto none = kUdpV4;
    none[26] = none[27] = 0;
    auto nv = *ParsePacket(none);
    ASSERT_TRUE(RewriteEndpoints(none, nv, Ep("198.18.0.9", 2000), Ep("198.18.0.1", 53),
                                 ChecksumMode::Full));
    // The OR is zero only if both bytes are, so the rewrite must not turn a missing checksum into
    // an adjusted, wrong one.
    EXPECT_EQ(none[26] | none[27], 0);
    EXPECT_TRUE(ChecksumsValid(none, nv, ChecksumMode::Full));
}

}  // namespace
}  // namespace tavro::tun
