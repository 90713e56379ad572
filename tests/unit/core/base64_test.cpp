#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, Rfc4648VectorsRoundTrip) {
    struct Case {
        std::string plain, padded, raw;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(EncodeBase64(c.plain), c.padded);
        EXPECT_EQ(EncodeBase64(c.plain, kBase64RawUrl), c.raw);
        auto padded = DecodeBase64(c.padded);
        ASSERT_TRUE(padded) << padded.error().message;
        EXPECT_EQ(text(*padded), c.plain);
        auto url = DecodeBase64(c.raw, kBase64RawUrl);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(text(*url), c.plain);
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
    const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
    EXPECT_EQ(EncodeBase64(bytes), "+/+/");
    EXPECT_EQ(EncodeBase64(bytes, {.urlAlphabet = true}), "-_-_");
    EXPECT_EQ(DecodeBase64("-_-_", kBase64RawUrl).value(), bytes);
    EXPECT_FALSE(DecodeBase64("-_-_"));
    EXPECT_FALSE(DecodeBase64("+/+/", kBase64RawUrl));
}

TEST(Base64, LineBreaksAreSkipped) {
    auto r = DecodeBase64("Zm9v\r\nYmFy\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), "foobar");
}

TEST(Base64, MalformedInputNamesTheOffendingByte) {
    struct Case {
        std::string input;
        Base64Encoding enc;
        std::size_t at;
    };
    const Case cases[] = {
        {"Zm9vYg=", kBase64Std, 4},      // padded input must fill whole groups
        {"Zm9vY", kBase64Std, 4},
        {"Zg=v", kBase64Std, 2},         // "=" inside the last group
        {"Zg==Zm9v", kBase64Std, 2},     // padding before the end
        {"Z===", kBase64Std, 1},         // one symbol is no byte
        {"Zm9*", kBase64Std, 3},         // not in the alphabet
        {"Zm 9v", kBase64Std, 4},        // length checked before characters
        {"Zm9 ", kBase64Std, 3},
        {"Zm9vY", kBase64RawUrl, 4},     // one symbol left over
        {"Zg==", kBase64RawUrl, 2},      // no padding in the raw form
        {"Zm9+", kBase64RawUrl, 3},
        {"Zh", kBase64RawUrl, 1},        // set bits past the data
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = DecodeBase64(c.input, c.enc);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "illegal base64 data at input byte " + std::to_string(c.at));
    }
    // Only the strict form looks at the bits past the data.
    EXPECT_EQ(text(DecodeBase64("Zh==").value()), "f");
}

}  // namespace
}  // namespace tavro
