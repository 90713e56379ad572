// JSON helpers shared by every module. Records whose key order is fixed use ordered_json;
// objects built from maps use the sorted json type, which matches how the desktop application
// expects them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavro {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Parses text; the error carries the parser's own description.
Result<json> ParseJson(std::string_view text);
Result<ojson> ParseOrderedJson(std::string_view text);

// Compact text the way the peers produce it: no blanks, UTF-8 kept as is, and invalid UTF-8
// replaced rather than thrown on.
std::string Dump(const json& j);
std::string Dump(const ojson& j);

// Integral floating-point values become integers (1.0 -> 1) so that numbers echo the way they
// were most likely meant; applied recursively.
json NormalizeNumbers(json j);

}  // namespace tavro
