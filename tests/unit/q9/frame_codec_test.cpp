#include <gtest/gtest.h>

#include <numeric>

#include "q9/codec/frame.hpp"
#include "q9/codec/socks5.hpp"
#include "unit/q9/hex.hpp"

namespace tavro::q9 {
namespace {

using test::Hex;

TEST(FrameCodecTest, WireExamplesOfASessionStart) {
    // SYN of the first stream, the greeting in a PSH, a FIN and the keep-alive NOP.
    EXPECT_EQ(*EncodeFrame(Cmd::SYN, 3), Hex("01 00 00 00 03 00 00 00"));
    EXPECT_EQ(*EncodeFrame(Cmd::PSH, 3, kSocks5Greeting), Hex("01 02 03 00 03 00 00 00 05 01 00"));
    EXPECT_EQ(*EncodeFrame(Cmd::FIN, 3), Hex("01 01 00 00 03 00 00 00"));
    EXPECT_EQ(*EncodeFrame(Cmd::NOP, 0), Hex("01 03 00 00 00 00 00 00"));
}

TEST(FrameCodecTest, MultiByteFieldsAreLittleEndian) {
    std::vector<std::uint8_t> payload(0x1234, 0xAB);
    auto f = EncodeFrame(Cmd::PSH, 0xA1B2C3D4, payload);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::vector<std::uint8_t>(f->begin(), f->begin() + 8), Hex("01 02 34 12 D4 C3 B2 A1"));
    auto h = DecodeFrameHeader(*f);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cmd, Cmd::PSH);
    EXPECT_EQ(h->length, 0x1234);
    EXPECT_EQ(h->streamId, 0xA1B2C3D4u);

    std::vector<std::uint8_t> tooBig(65536);
    EXPECT_FALSE(EncodeFrame(Cmd::PSH, 1, tooBig));
    std::vector<std::uint8_t> largest(65535);
    EXPECT_TRUE(EncodeFrame(Cmd::PSH, 1, largest));
}

TEST(FrameCodecTest, ParseFrameTakesOneFrameAndLeavesTheRest) {
    auto bytes = Hex("01 02 03 00 05 00 00 00 AA BB CC  01 01 00 00 05 00 00 00");
    auto first = ParseFrame(bytes);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->header.cmd, Cmd::PSH);
    EXPECT_EQ((*first)->header.streamId, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>((*first)->payload.begin(), (*first)->payload.end()),
              Hex("AA BB CC"));
    ASSERT_EQ((*first)->size, 11u);
    auto second = ParseFrame(std::span(bytes).subspan(11));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->header.cmd, Cmd::FIN);
    EXPECT_TRUE((*second)->payload.empty());
}

TEST(FrameCodecTest, PayloadOnlyFollowsPshAndUpd) {
    // A NOP whose length field is set carries no bytes (the peer's reader does not read any).
    auto nop = ParseFrame(Hex("01 03 05 00 00 00 00 00"));
    ASSERT_TRUE(nop && *nop);
    EXPECT_EQ((*nop)->size, 8u);
    // UPD carries consumed and window, 8 bytes, whatever its length field says.
    auto upd = Hex("01 04 00 00 07 00 00 00 01 00 00 00 00 00 01 00");
    auto parsed = ParseFrame(upd);
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ((*parsed)->size, 16u);
    EXPECT_EQ((*parsed)->payload.size(), 8u);
    // A PSH of length 0 is a whole frame of 8 bytes.
    auto empty = ParseFrame(Hex("01 02 00 00 07 00 00 00"));
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->size, 8u);
}

TEST(FrameCodecTest, ForeignVersionsAndCommandsAreInvalidProtocol) {
    for (auto bad : {Hex("02 02 00 00 03 00 00 00"), Hex("00 00 00 00 03 00 00 00"),
                     Hex("01 05 00 00 03 00 00 00"), Hex("01 FF 00 00 00 00 00 00")}) {
        auto h = DecodeFrameHeader(bad);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message, "invalid protocol");
        EXPECT_FALSE(ParseFrame(bad));
    }
}

TEST(FrameCodecTest, EveryPrefixOfAFrameIsIncomplete) {
    std::vector<std::uint8_t> payload(300);
    std::iota(payload.begin(), payload.end(), 0);
    for (auto& frame : {*EncodeFrame(Cmd::PSH, 7, payload), *EncodeFrame(Cmd::SYN, 7),
                        Hex("01 04 08 00 07 00 00 00 01 00 00 00 02 00 00 00")}) {
        for (std::size_t n = 0; n < frame.size(); ++n) {
            auto r = ParseFrame(std::span(frame).first(n));
            ASSERT_TRUE(r) << n;
            EXPECT_FALSE(*r) << "prefix of " << n << " bytes parsed as a frame";
            if (n < kFrameHeaderSize) {
                EXPECT_FALSE(DecodeFrameHeader(std::span(frame).first(n)));
            }
        }
        auto whole = ParseFrame(frame);
        ASSERT_TRUE(whole && *whole);
        EXPECT_EQ((*whole)->size, frame.size());
    }
}

TEST(FrameCodecTest, WritesAreCutIntoFramesOfAtMost32768Bytes) {
    std::vector<std::uint8_t> data(70000);
    std::iota(data.begin(), data.end(), 0);
    auto pieces = SplitPayload(data);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 32768u);
    EXPECT_EQ(pieces[1].size(), 32768u);
    EXPECT_EQ(pieces[2].size(), 4464u);
    EXPECT_EQ(pieces[1].data(), data.data() + 32768);
    EXPECT_EQ(pieces[2].data(), data.data() + 65536);

    struct Case {
        std::size_t size;
        std::size_t frames;
    };
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{32767, 1}, Case{32768, 1}, Case{32769, 2},
                   Case{65536, 2}}) {
        std::vector<std::uint8_t> d(c.size);
        EXPECT_EQ(SplitPayload(d).size(), c.frames) << c.size;
    }
}

}  // namespace
}  // namespace tavro::q9
