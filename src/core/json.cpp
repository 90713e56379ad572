/*
 * Wraps the JSON library so that parse exceptions become error values, writes compact text, and
 * turns whole-valued floats into integers.
 */
#include "core/json.hpp"

#include <cmath>

namespace tavro {

Result<json> ParseJson(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

Result<ojson> ParseOrderedJson(std::string_view text) {
    try {
        return ojson::parse(text);
    } catch (const ojson::exception& e) {
        return fail(e.what());
    }
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string Dump(const ojson& j) {
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

json NormalizeNumbers(json j) {
    if (j.is_number_float()) {
        double d = j.get<double>();
        // Below 1e15 a double holds every integer exactly, so the cast loses nothing: 2.0 becomes
        // 2, while 2.5, 1e15 and non-finite values stay floats.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
            return json(static_cast<long long>(d));
        }
        return j;
    }
    if (j.is_object() || j.is_array()) {
        for (auto& v : j) v = NormalizeNumbers(std::move(v));
    }
    return j;
}

}  // namespace tavro
