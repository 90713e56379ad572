// How a backend answer is kept in the store's answer cache.
#pragma once

#include "api/answer.hpp"
#include "config/codec.hpp"

namespace tavro::config {

// Cached backend answers are stored as the answer object {"code","message","data"}.
template <>
struct ValueCodec<api::Answer> {
    static std::string Encode(const api::Answer& r) { return Dump(r.ToJson()); }
    static Result<api::Answer> Decode(const json& j) {
        api::Answer r;
        if (j.is_null()) return r;
        if (!j.is_object()) return std::unexpected(detail::typeMismatch(j, "SResponse"));
        if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
            if (!it->is_number_integer()) return std::unexpected(detail::typeMismatch(*it, "int"));
            r.code = it->get<int>();
        }
        if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
            if (!it->is_string()) return std::unexpected(detail::typeMismatch(*it, "string"));
            r.message = it->get<std::string>();
        }
        if (auto it = j.find("data"); it != j.end()) r.data = ojson::parse(it->dump());
        return r;
    }
};

}  // namespace tavro::config
