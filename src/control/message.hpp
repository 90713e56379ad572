// The records of the control protocol and their JSON envelopes. Key order is part of the wire
// format: records keep their field order; objects built from maps come out sorted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/field_reader.hpp"
#include "core/json.hpp"

namespace tavro::control {

using tavro::FieldReader;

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

}  // namespace tavro::control
