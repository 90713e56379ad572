/*
 * Checks the header that precedes each packet on the device, in two stages. Parsing looks at the
 * header bytes alone and refuses a short buffer or an unknown flag or type. Validation then holds
 * the parsed fields against the packet they describe: the checksum field, the header length and
 * the segmentation type must all fit it.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>

#include "tun/virtio_net.hpp"
#include "unit/tun/packets.hpp"

namespace tavro::tun {
namespace {

using namespace test;

TEST(TunVirtioNetTest, LayoutAndRoundTrip) {
    // A TSO packet as the device hands it over: NEEDS_CSUM, TCPv4, 54 header bytes, 1448-byte
    // segments, checksum field at 34 + 16. Fields are host order; this layout is little-endian's.
    const VirtioNetHeader h{.flags = virtio::kNeedsCsum,
                            .gsoType = virtio::kGsoTcpV4,
                            .hdrLen = 54,
                            .gsoSize = 1448,
                            .csumStart = 34,
                            .csumOffset = 16};
    std::array<std::uint8_t, kVirtioNetHeaderSize> wire{};
    EncodeVirtioNetHeader(h, wire);
    // The literal bytes hold only where the host is little-endian: 1448 is 0x05a8 and so appears
    // as a8 05. The round trip below is checked on every host.
    if constexpr (std::endian::native == std::endian::little) {
        EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.end()),
                  Hex("01 01 36 00 a8 05 22 00 10 00"));
    }
    auto back = ParseVirtioNetHeader(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
    EXPECT_EQ(back->checksumMode(), ChecksumMode::Partial);
    // Without the checksum flag the mode is Full, and that is what a default header stands for.
    EXPECT_EQ(VirtioNetHeader{}.checksumMode(), ChecksumMode::Full);

    // These rows have no packet to compare with, so a header can pass here and still be refused by
    // ValidateVirtioNetHeader.
    const std::pair<std::vector<std::uint8_t>, bool> parsed[] = {
        {Hex("00 00 00 00 00 00 00 00 00"), false},     // 9 bytes
        {Hex("08 00 00 00 00 00 00 00 00 00"), false},  // unknown flag
        {Hex("01 03 00 00 00 00 00 00 00 00"), false},  // UDP fragmentation offload, long gone
        {Hex("01 85 00 00 00 00 00 00 00 00"), true},   // the ECN bit does not change the kind
        {Hex("06 00 00 00 00 00 00 00 00 00"), true},   // DATA_VALID with RSC_INFO
    };
    for (const auto& [bytes, ok] : parsed) {
        EXPECT_EQ(ParseVirtioNetHeader(bytes).has_value(), ok) << testing::PrintToString(bytes);
    }
}

TEST(TunVirtioNetTest, ValidatedAgainstThePacket) {
    const auto syn4 = *ParsePacket(kSynV4);  // 60 bytes, TCP at 20
    const auto syn6 = *ParsePacket(kSynV6);  // 80 bytes, TCP at 40
    const auto udp6 = *ParsePacket(kUdpV6Ext);  // UDP at 64
    using namespace virtio;
    // The packet is held by pointer because many rows share one; the three views have to outlive
    // the table.
    struct Case {
        std::string_view what;
        VirtioNetHeader h;
        const PacketView* v;
        bool ok;
    };
    // The checksum field lies at csumStart + csumOffset and must be the one of the packet's own
    // transport. In the 60-byte IPv4 packet 20 + 16 = 36 passes, 20 + 6 = 26 is refused although
    // it lies inside, and 58 + 16 = 74 is past the end. Segmentation also needs the checksum flag,
    // a nonzero size and a type that matches the IP version and protocol. The ECN bit goes only
    // with TCP types, and a header length of 0 is accepted.
    const Case cases[] = {
        {"plain", {}, &syn4, true},
        {"data valid", {.flags = kDataValid}, &syn4, true},
        {"csum at TCP's field", {.flags = kNeedsCsum, .csumStart = 20, .csumOffset = 16}, &syn4, true},
        {"csum at UDP's field", {.flags = kNeedsCsum, .csumStart = 64, .csumOffset = 6}, &udp6, true},
        {"csum elsewhere in TCP", {.flags = kNeedsCsum, .csumStart = 20, .csumOffset = 6}, &syn4, false},
        {"csum past the end", {.flags = kNeedsCsum, .csumStart = 58, .csumOffset = 16}, &syn4, false},
        {"header past the end", {.hdrLen = 61}, &syn4, false},
        {"TSO v4",
         {.flags = kNeedsCsum, .gsoType = kGsoTcpV4, .hdrLen = 60, .gsoSize = 1448, .csumStart = 20, .csumOffset = 16},
         &syn4, true},
        {"TSO v4 with ECN",
         {.flags = kNeedsCsum, .gsoType = kGsoTcpV4 | kGsoEcn, .gsoSize = 1448, .csumStart = 20, .csumOffset = 16},
         &syn4, true},
        {"TSO v6",
         {.flags = kNeedsCsum, .gsoType = kGsoTcpV6, .gsoSize = 1428, .csumStart = 40, .csumOffset = 16},
         &syn6, true},
        {"TSO v4 on v6", {.flags = kNeedsCsum, .gsoType = kGsoTcpV4, .gsoSize = 1428, .csumStart = 40, .csumOffset = 16},
         &syn6, false},
        {"TSO without csum", {.gsoType = kGsoTcpV4, .gsoSize = 1448}, &syn4, false},
        {"TSO of size 0", {.flags = kNeedsCsum, .gsoType = kGsoTcpV4, .csumStart = 20, .csumOffset = 16}, &syn4, false},
        {"USO on TCP", {.flags = kNeedsCsum, .gsoType = kGsoUdpL4, .gsoSize = 1400, .csumStart = 20, .csumOffset = 16},
         &syn4, false},
        {"USO with ECN",
         {.flags = kNeedsCsum, .gsoType = kGsoUdpL4 | kGsoEcn, .gsoSize = 1400, .csumStart = 64, .csumOffset = 6},
         &udp6, false},
        {"USO", {.flags = kNeedsCsum, .gsoType = kGsoUdpL4, .gsoSize = 1400, .csumStart = 64, .csumOffset = 6},
         &udp6, true},
        {"ECN without GSO", {.gsoType = kGsoEcn}, &syn4, false},
    };
    for (const Case& c : cases) {
        auto r = ValidateVirtioNetHeader(c.h, *c.v);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        // Whatever the reason for the refusal, the caller sees the same error code, so the row's
        // name in the message above is what tells the cases apart.
        if (!r) {
            EXPECT_EQ(r.error(), PacketError::BadVirtioHeader);
        }
    }
}

}  // namespace
}  // namespace tavro::tun
