// JSON helpers shared by every module. Records whose key order is fixed use ordered_json;
// objects built from maps use the sorted json type, which matches how the desktop application
// expects them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The integer `j` holds, when it is one that `T` can hold. get<T>() would instead convert a
// fraction (undefined when out of range) or narrow a wide value, so 2^32 would read as 0.
template <class T, class Json>
std::optional<T> IntegerAs(const Json& j) {
    if (j.is_number_unsigned()) {
        const auto v = j.template get<std::uint64_t>();
        if (std::in_range<T>(v)) return static_cast<T>(v);
    } else if (j.is_number_integer()) {
        const auto v = j.template get<std::int64_t>();
        if (std::in_range<T>(v)) return static_cast<T>(v);
    }
    return std::nullopt;
}

// Integral floating-point values become integers (1.0 -> 1) so that numbers echo the way they
// were most likely meant; applied recursively.
json NormalizeNumbers(json j);

}  // namespace tavro
