#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tun/checksum.hpp"
#include "tun/packet.hpp"
#include "tun/packet_checksum.hpp"
#include "tun/packet_rewrite.hpp"
#include "unit/tun/packets.hpp"

namespace tavro::tun {
namespace {

using namespace test;

// The textbook loop: 16-bit big-endian words into a 32-bit sum, folded at the end.
std::uint16_t ReferenceSum(std::span<const std::uint8_t> b) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) s += std::uint32_t{b[i]} << 8 | b[i + 1];
    if (b.size() % 2 != 0) s += std::uint32_t{b.back()} << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

TEST(ChecksumTest, KnownVectors) {
    // RFC 1071 §3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
    EXPECT_EQ(OnesSum(Hex("00 01 f2 03 f4 f5 f6 f7")), 0xddf2);
    // An odd length pads the last byte with zero.
    EXPECT_EQ(OnesSum(Hex("00 01 f2 03 f4 f5 f6 f7 ab")), OnesAdd(0xddf2, 0xab00));
    // A classic IPv4 header whose checksum field holds b861: zeroed, it computes to b861, and
    // over the whole header to zero.
    auto header = Hex("45 00 00 73 00 00 40 00 40 11 00 00 c0 a8 00 01 c0 a8 00 c7");
    EXPECT_EQ(InternetChecksum(header), 0xb861);
    header[10] = 0xb8;
    header[11] = 0x61;
    EXPECT_EQ(InternetChecksum(header), 0);
    // Carries out of every word-size: all ones is negative zero.
    EXPECT_EQ(OnesSum(std::vector<std::uint8_t>(4096, 0xFF)), 0xFFFF);
    EXPECT_EQ(OnesSum({}), 0);
}

TEST(ChecksumTest, WideLoopMatchesTheTextbookLoop) {
    std::mt19937 rng(1071);
    std::vector<std::uint8_t> buf(300);
    for (int round = 0; round < 500; ++round) {
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
        const std::size_t start = rng() % 9;
        const std::size_t len = rng() % (buf.size() - start);
        const std::span<const std::uint8_t> s(buf.data() + start, len);
        ASSERT_EQ(OnesSum(s), ReferenceSum(s)) << "start " << start << " len " << len;
    }
}

TEST(ChecksumTest, FixturesCarryValidChecksumsAndACorruptedByteIsSeen) {
    for (const Fixture& f : kAllFixtures) {
        auto v = ParsePacket(*f.bytes);
        ASSERT_TRUE(v) << f.name;
        EXPECT_TRUE(ChecksumsValid(*f.bytes, *v, ChecksumMode::Full)) << f.name;
        auto bad = *f.bytes;
        bad.back() ^= 0x01;
        EXPECT_FALSE(ChecksumsValid(bad, *v, ChecksumMode::Full)) << f.name;
        if (v->family == Family::V4) {
            auto badHeader = *f.bytes;
            badHeader[8] ^= 0x01;  // TTL: covered by the header checksum only
            EXPECT_FALSE(ChecksumsValid(badHeader, *v, ChecksumMode::Full)) << f.name;
        }
    }
}

TEST(ChecksumTest, UdpZeroChecksumRule) {
    // IPv4: zero means "none" and is valid; IPv6: a UDP checksum is mandatory.
    auto none4 = kUdpV4;
    none4[26] = none4[27] = 0;
    EXPECT_TRUE(ChecksumsValid(none4, *ParsePacket(none4), ChecksumMode::Full));
    auto none6 = kUdpV6Ext;
    none6[70] = none6[71] = 0;
    EXPECT_FALSE(ChecksumsValid(none6, *ParsePacket(none6), ChecksumMode::Full));
}

Endpoint RandomEndpoint(std::mt19937& rng, Family f) {
    IpAddr a;
    a.family = f;
    for (std::size_t i = 0; i < a.size(); ++i) a.bytes[i] = static_cast<std::uint8_t>(rng());
    return {a, static_cast<std::uint16_t>(rng())};
}

// The kernel's last step for a "needs checksum" packet: the sum over the segment, with the
// partial pseudo-header sum already in the field, complemented.
void CompletePartial(std::vector<std::uint8_t>& p, const PacketView& v) {
    const std::size_t at = v.transportOffset + (v.isTcp() ? 16 : 6);
    const auto seg = std::span(p).subspan(v.transportOffset, v.segmentSize());
    std::uint16_t c = InternetChecksum(seg);
    if (v.isUdp() && c == 0) c = 0xFFFF;
    p[at] = static_cast<std::uint8_t>(c >> 8);
    p[at + 1] = static_cast<std::uint8_t>(c);
}

TEST(ChecksumTest, IncrementalUpdateEqualsRecomputedForRandomRewrites) {
    std::mt19937 rng(1624);
    for (const Fixture& f : kTcpUdpFixtures) {
        for (int round = 0; round < 200; ++round) {
            const Family fam = ParsePacket(*f.bytes)->family;
            const Endpoint src = RandomEndpoint(rng, fam);
            const Endpoint dst = RandomEndpoint(rng, fam);

            // Full: the updated field is the one a recomputation gives.
            auto full = *f.bytes;
            auto v = *ParsePacket(full);
            ASSERT_TRUE(RewriteEndpoints(full, v, src, dst, ChecksumMode::Full));
            ASSERT_TRUE(ChecksumsValid(full, v, ChecksumMode::Full)) << f.name << " " << round;

            // Partial: the field starts as the pseudo-header sum and must end as the new one;
            // once the kernel completes it the packet is whole.
            auto part = *f.bytes;
            auto pv = *ParsePacket(part);
            const std::size_t at = pv.transportOffset + (pv.isTcp() ? 16 : 6);
            const std::uint16_t pseudo = ComputeTransportChecksum(part, pv, ChecksumMode::Partial);
            part[at] = static_cast<std::uint8_t>(pseudo >> 8);
            part[at + 1] = static_cast<std::uint8_t>(pseudo);
            ASSERT_TRUE(RewriteEndpoints(part, pv, src, dst, ChecksumMode::Partial));
            ASSERT_TRUE(ChecksumsValid(part, pv, ChecksumMode::Partial)) << f.name << " " << round;
            CompletePartial(part, pv);
            ASSERT_TRUE(ChecksumsValid(part, pv, ChecksumMode::Full)) << f.name << " " << round;
            EXPECT_EQ(part, full) << f.name << " " << round;
        }
    }
}

}  // namespace
}  // namespace tavro::tun
