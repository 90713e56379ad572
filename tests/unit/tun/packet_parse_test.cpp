/*
 * Checks how raw bytes become a packet view: which fields are read, where the transport header and
 * payload begin, and which error a malformed packet gives. The well-formed fixtures are first
 * compared field by field, then cut at every length, and then altered a few bytes at a time
 * through With, so that each bad case differs from a valid packet in a known place. The remaining
 * tests cover the limit on IPv6 extension headers, protocols that are not decoded further, and
 * bytes beyond the stated lengths. Offsets count from the first byte of the IP header.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tun/packet.hpp"
#include "unit/tun/packets.hpp"

namespace tavro::tun {
namespace {

using namespace test;

IpAddr Ip(std::string_view text) { return *ParseIp(text); }

TEST(PacketParseTest, FixturesParseToTheirFields) {
    struct Case {
        const std::vector<std::uint8_t>* bytes;
        Transport transport;
        std::string_view src, dst;
        std::uint16_t srcPort, dstPort;
        std::size_t transportOffset, payloadOffset, payloadSize;
    };
    // The offsets follow from the header lengths. The TCP packet with options has IHL 6, so TCP
    // starts at 24; its data offset 8 adds 32, giving 56, and the total of 61 leaves 5 payload
    // bytes. The IPv6 UDP packet has three 8-byte extension headers after the fixed 40, hence 64.
    // ICMP has no ports, so those are expected as zero.
    const Case cases[] = {
        {&kSynV4, Transport::Tcp, "192.0.2.10", "198.51.100.7", 43210, 443, 20, 60, 0},
        {&kTcpV4Options, Transport::Tcp, "192.0.2.10", "198.51.100.7", 43210, 443, 24, 56, 5},
        {&kUdpV4, Transport::Udp, "192.0.2.10", "198.51.100.53", 53000, 53, 20, 28, 29},
        {&kIcmpEchoV4, Transport::Icmp, "192.0.2.10", "198.51.100.7", 0, 0, 20, 28, 8},
        {&kSynV6, Transport::Tcp, "2001:db8::10", "2001:db8:1::7", 50000, 80, 40, 80, 0},
        {&kUdpV6Ext, Transport::Udp, "2001:db8::10", "2001:db8:1::7", 5353, 4433, 64, 72, 4},
        {&kIcmpEchoV6, Transport::Icmp, "2001:db8::10", "2001:db8:1::7", 0, 0, 40, 48, 10},
    };
    for (const Case& c : cases) {
        auto v = ParsePacket(*c.bytes);
        // The message is evaluated only when the assertion fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(v) << c.src << " " << ToString(v.error());
        EXPECT_EQ(v->transport, c.transport);
        EXPECT_EQ(v->src, Ip(c.src));
        EXPECT_EQ(v->dst, Ip(c.dst));
        EXPECT_EQ(v->srcPort, c.srcPort);
        EXPECT_EQ(v->dstPort, c.dstPort);
        EXPECT_EQ(v->transportOffset, c.transportOffset);
        EXPECT_EQ(v->payloadOffset, c.payloadOffset);
        EXPECT_EQ(v->payloadSize, c.payloadSize);
        EXPECT_EQ(v->size, c.bytes->size());
        EXPECT_EQ(v->ttl, 64);
    }

    auto syn = ParsePacket(kSynV4);
    EXPECT_EQ(syn->tcp.flags, tcp_flags::kSyn);
    EXPECT_EQ(syn->tcp.seq, 0x5c2e1a01u);
    // The header size is in bytes: a data offset of 10 words is 40.
    EXPECT_EQ(syn->tcp.headerSize, 40);
    EXPECT_EQ(syn->tcp.window, 64240);
    auto data = ParsePacket(kTcpV4Options);
    EXPECT_EQ(data->tcp.flags, tcp_flags::kPsh | tcp_flags::kAck);
    EXPECT_EQ(data->tcp.ack, 0x9a000001u);
    auto ping4 = ParsePacket(kIcmpEchoV4);
    EXPECT_TRUE(ping4->icmp.isEchoRequest(Family::V4));
    EXPECT_EQ(ping4->icmp.id, 0x1234);
    EXPECT_EQ(ping4->icmp.seq, 1);
    auto ping6 = ParsePacket(kIcmpEchoV6);
    EXPECT_TRUE(ping6->icmp.isEchoRequest(Family::V6));
    // The same type byte means different things by family: an echo request is 128 in ICMPv6 but 8
    // in ICMP.
    EXPECT_FALSE(ping6->icmp.isEchoRequest(Family::V4));
    EXPECT_EQ(ping6->icmp.id, 0x4242);
    EXPECT_EQ(ping6->icmp.seq, 7);
}

TEST(PacketParseTest, EveryPrefixOfAValidPacketIsRefused) {
    for (const Fixture& f : kAllFixtures) {
        const std::span<const std::uint8_t> all(*f.bytes);
        // The loop stops one short of the full size. A cut that falls in the payload leaves all
        // headers intact, so it is the IP length field that gives it away.
        for (std::size_t n = 0; n < all.size(); ++n) {
            EXPECT_FALSE(ParsePacket(all.first(n))) << f.name << " cut to " << n;
        }
    }
}

// Takes the bytes by value, so the shared fixtures stay unchanged. An edit past the end throws
// instead of writing outside the packet.
std::vector<std::uint8_t> With(std::vector<std::uint8_t> bytes,
                               std::initializer_list<std::pair<std::size_t, std::uint8_t>> edits) {
    for (auto [at, value] : edits) bytes.at(at) = value;
    return bytes;
}

TEST(PacketParseTest, MalformedPacketsAreRefusedWithTheirReason) {
    // IPv4: IHL at 0 (low nibble), total length at 2-3, flags/offset at 6-7; the SYN's TCP data
    // offset at 32. IPv6: payload length at 4-5; the UDP fixture's destination-options "next" at
    // 48, its routing header (read as a fragment header when 48 says 44) at 56-63.
    struct Case {
        std::string_view what;
        std::vector<std::uint8_t> bytes;
        PacketError error;
    };
    // Most values sit just past a limit. IHL 15 claims 60 bytes of a 57-byte packet; total length
    // 39 leaves 19 bytes for a 20-byte TCP header; UDP length 0x26 is 38 where 37 bytes remain.
    // Extension length 8 means (8 + 1) * 8 = 72 bytes from offset 48, past the packet's 76. Read
    // as a fragment header, bytes 58-59 hold 0x0400, an offset of 128 units; 0x0001 is offset zero
    // with more fragments to come.
    const Case cases[] = {
        {"empty", {}, PacketError::Empty},
        {"version 5", With(kSynV4, {{0, 0x55}}), PacketError::BadVersion},
        {"version 0", With(kSynV6, {{0, 0x00}}), PacketError::BadVersion},
        {"IHL 4", With(kSynV4, {{0, 0x44}}), PacketError::BadHeaderLength},
        {"IHL past the packet", With(kUdpV4, {{0, 0x4f}}), PacketError::BadHeaderLength},
        {"total under IHL", With(kSynV4, {{2, 0}, {3, 19}}), PacketError::BadTotalLength},
        {"total past the bytes", With(kSynV4, {{3, 61}}), PacketError::BadTotalLength},
        {"more fragments", With(kSynV4, {{6, 0x60}}), PacketError::Fragment},
        {"fragment offset", With(kSynV4, {{6, 0x40}, {7, 0x01}}), PacketError::Fragment},
        {"TCP cut by total", With(kSynV4, {{3, 39}}), PacketError::TruncatedTransport},
        {"data offset 4", With(kSynV4, {{32, 0x40}}), PacketError::BadTcpDataOffset},
        {"data offset 15", With(kSynV4, {{32, 0xf0}}), PacketError::BadTcpDataOffset},
        {"UDP length 7", With(kUdpV4, {{24, 0}, {25, 7}}), PacketError::BadUdpLength},
        {"UDP length past", With(kUdpV4, {{25, 0x26}}), PacketError::BadUdpLength},
        {"ICMP cut", With(kIcmpEchoV4, {{3, 27}}), PacketError::TruncatedTransport},
        {"v6 jumbogram", With(kSynV6, {{5, 0}}), PacketError::BadTotalLength},
        {"v6 payload past", With(kSynV6, {{5, 41}}), PacketError::BadTotalLength},
        {"ext header past", With(kUdpV6Ext, {{49, 8}}), PacketError::BadExtensionHeader},
        {"v6 fragment", With(kUdpV6Ext, {{48, 44}}), PacketError::Fragment},
        {"v6 first fragment", With(kUdpV6Ext, {{48, 44}, {58, 0}, {59, 1}}),
         PacketError::Fragment},
    };
    for (const Case& c : cases) {
        auto v = ParsePacket(c.bytes);
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error(), c.error) << c.what << ": " << ToString(v.error());
    }
}

TEST(PacketParseTest, ExtensionChainIsWalkedButBounded) {
    // Destination-options headers chained n deep in front of the UDP datagram.
    const auto chain = [](int n) {
        std::vector<std::uint8_t> p(kUdpV6Ext.begin(), kUdpV6Ext.begin() + 40);
        // Byte 6 names what follows the fixed header: 60 is destination options, 17 is UDP. With n
        // = 0 the datagram comes directly.
        p[6] = n > 0 ? 60 : 17;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t next = i + 1 < n ? 60 : 17;
            // One 8-byte header: the next protocol, length 0 (units of 8 bytes beyond the first
            // 8), then a PadN option with four zero bytes.
            p.insert(p.end(), {next, 0, 1, 4, 0, 0, 0, 0});
        }
        p.insert(p.end(), kUdpV6Ext.begin() + 64, kUdpV6Ext.end());
        // The IPv6 payload length counts the extension headers as well: for n = 8 it is 64 + 12 =
        // 76.
        const std::size_t payload = p.size() - 40;
        p[4] = static_cast<std::uint8_t>(payload >> 8);
        p[5] = static_cast<std::uint8_t>(payload);
        return p;
    };
    for (int n : {0, 1, 8}) {
        auto v = ParsePacket(chain(n));
        ASSERT_TRUE(v) << n;
        EXPECT_EQ(v->transport, Transport::Udp);
        EXPECT_EQ(v->transportOffset, 40u + 8u * n);
        EXPECT_EQ(v->dstPort, 4433);
    }
    auto tooDeep = ParsePacket(chain(9));
    ASSERT_FALSE(tooDeep);
    // The nine headers are well formed and the lengths agree, so it is the depth alone that is
    // refused; eight is the most the parser walks.
    EXPECT_EQ(tooDeep.error(), PacketError::BadExtensionHeader);

    // An atomic fragment (offset 0, no more fragments) is a whole packet.
    auto atomic = ParsePacket(With(kUdpV6Ext, {{48, 44}, {58, 0}, {59, 0}}));
    ASSERT_TRUE(atomic);
    EXPECT_EQ(atomic->transport, Transport::Udp);
    // The fragment header takes the place of the 8-byte routing header, and its first byte still
    // names UDP, so the datagram starts where it did before.
    EXPECT_EQ(atomic->transportOffset, 64u);
}

TEST(PacketParseTest, OtherProtocolsAndTrailingBytes) {
    // ESP in IPv4, "no next header" and AH after IPv6's hop-by-hop: passed up by number only.
    for (auto [bytes, proto] : {std::pair{With(kSynV4, {{9, 50}}), 50},
                                std::pair{With(kUdpV6Ext, {{40, 59}}), 59},
                                std::pair{With(kUdpV6Ext, {{40, 51}}), 51}}) {
        auto v = ParsePacket(bytes);
        ASSERT_TRUE(v) << proto;
        // Such a packet is accepted, not refused. For IPv6 the number is the one the walk stopped
        // at, here taken from byte 40, the hop-by-hop header's next field.
        EXPECT_EQ(v->transport, Transport::Other);
        EXPECT_EQ(v->protocol, proto);
    }
    // Bytes past the IP length (link padding) are not part of the packet, nor bytes past the UDP
    // length part of the datagram.
    auto padded = kSynV4;
    padded.insert(padded.end(), {0, 0, 0, 0});
    EXPECT_EQ(ParsePacket(padded)->size, kSynV4.size());
    auto shortUdp = ParsePacket(With(kUdpV4, {{25, 0x20}}));
    ASSERT_TRUE(shortUdp);
    // The UDP length of 32 leaves 24 payload bytes instead of 29, while the packet size still
    // follows the IP total length of 57.
    EXPECT_EQ(shortUdp->payloadSize, 0x20u - 8);
    EXPECT_EQ(shortUdp->size, kUdpV4.size());
}

}  // namespace
}  // namespace tavro::tun
