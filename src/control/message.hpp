// The records of the control protocol and their JSON envelopes. Key order is part of the wire
// format: records keep their field order; objects built from maps come out sorted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::control {

// The decoded "params" object. Null when the request carried none; handlers then see an empty
// object.
using SRequestParams = json;

struct SRequest {
    std::string request_id;
    std::string action;
    SRequestParams params;  // object or null, as received

    ojson ToJson() const;
};

// Why a text frame is not a request. When its "request_id" could still be read, `request` holds
// what was readable (id, action when it is text, params as received): the client is waiting for
// that id, so the frame is answered with the error instead of being dropped.
struct RequestDecodeError {
    Error error;
    std::optional<SRequest> request;
};

// Fails when the text is not JSON, not an object, a known member has the wrong type, or
// "params" is neither an object nor null.
std::expected<SRequest, RequestDecodeError> DecodeRequest(std::string_view text);

struct SResponse {
    int code = 0;
    std::string message;
    ojson data;  // raw payload; null when absent

    ojson ToJson() const;
    std::string String() const;
};

SResponse errorResponse(int code, std::string message);
SResponse SuccessResponse(std::string message, ojson data = nullptr);

struct SEvent {
    std::string name;
    ojson data;

    ojson ToJson() const;
};

struct SMessage {
    std::string type;                 // "response" or "event"
    std::optional<SRequest> request;  // the answered request; none for events
    ojson content;

    ojson ToJson() const;
    std::string String() const;
};

SMessage NewSEvent(std::string name, ojson data = nullptr);
SMessage NewSResponseMessage(const SRequest& request, const SResponse& response);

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

}  // namespace tavro::control
