// Credentials never reach a log line. Every line that can carry a request, a response, a header
// set or a URL passes through one of these.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavro {

inline constexpr std::string_view kMask = "******";

// True for the keys whose values are credentials ("verificationCode", "accessToken",
// "refreshToken", "Authorization"), compared without regard to case.
bool IsCredentialKey(std::string_view key);

// A copy of `j` with every credential value, at any depth, replaced by the mask.
json MaskJson(const json& j);
ojson MaskJson(const ojson& j);

// Masks credentials inside free text: JSON members ("accessToken":"..."), header lines
// (Authorization: Bearer ...), bearer tokens and token-like query parameters.
std::string MaskText(std::string_view text);

}  // namespace tavro
