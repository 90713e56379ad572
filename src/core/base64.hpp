// Base64 of RFC 4648: the standard alphabet (section 4) or the URL-safe one (section 5), with or
// without "=" padding. Line breaks in the input are skipped, as common decoders do; anything else
// outside the alphabet is an error naming the offending byte's position.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavro {

struct Base64Encoding {
    bool urlAlphabet = false;  // "-_" in place of "+/"
    bool padded = true;        // output padded to a multiple of four; input must be
    // Reject input whose last character carries set bits beyond the data.
    bool strictTrailingBits = false;
};

inline constexpr Base64Encoding kBase64Std{};
// The payload segments of signed tokens.
inline constexpr Base64Encoding kBase64RawUrl{.urlAlphabet = true, .padded = false,
                                              .strictTrailingBits = true};

std::string EncodeBase64(std::span<const std::uint8_t> data, Base64Encoding enc = kBase64Std);
std::string EncodeBase64(std::string_view data, Base64Encoding enc = kBase64Std);
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text,
                                               Base64Encoding enc = kBase64Std);

}  // namespace tavro
