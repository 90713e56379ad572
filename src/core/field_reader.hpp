// Strict decoding of JSON records into typed fields, shared by the control protocol's parameter
// records and the stored configuration and tunnel records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro {

// Strict field readers for parameter and configuration records: a missing or null member leaves
// the field as it is, an unknown member is ignored, a member of the wrong JSON type is an error.
class FieldReader {
public:
    FieldReader(const json& object, std::string_view record);

    FieldReader& Text(std::string_view key, std::string& out);
    FieldReader& OptionalText(std::string_view key, std::optional<std::string>& out);
    FieldReader& Bool(std::string_view key, bool& out);
    FieldReader& Int(std::string_view key, std::int64_t& out);
    FieldReader& Int(std::string_view key, int& out);
    FieldReader& TextList(std::string_view key, std::vector<std::string>& out);
    FieldReader& TextMap(std::string_view key, std::map<std::string, std::string>& out);
    FieldReader& Raw(std::string_view key, json& out);
    // Nested record: calls `read(subobject)` when the member is an object.
    template <class F>
    FieldReader& Object(std::string_view key, F&& read) {
        if (const json* v = member(key)) {
            if (!v->is_object()) {
                typeError(key, *v, "object");
            } else if (!err_) {
                if (auto r = read(*v); !r) err_ = r.error();
            }
        }
        return *this;
    }

    Result<> Done() const;

private:
    const json* member(std::string_view key);
    void typeError(std::string_view key, const json& v, std::string_view want);

    const json& object_;
    std::string record_;
    std::optional<Error> err_;
};

}  // namespace tavro
