/*
 * Frame text is decoded into requests here, and replies and events are encoded into frame text. A
 * decoding failure carries along whatever is needed to answer the client. Replies and events share
 * one outer record, whose content is the already encoded inner record. The order of the
 * assignments in the ToJson methods is the order on the wire, so moving a line changes the format.
 */
#include "control/message.hpp"

namespace tavro::control {

ojson SRequest::ToJson() const {
    ojson j = ojson::object();
    j["request_id"] = request_id;
    j["action"] = action;
    // Params are a decoded map: they re-encode with sorted keys, as they were handed around.
    j["params"] = params.is_null() ? ojson(nullptr) : ojson::parse(Dump(params));
    return j;
}

namespace {

// The readable part of an envelope that failed to decode, when its request id is known.
std::optional<SRequest> answerablePart(const json& j) {
    auto id = j.find("request_id");
    // Without a text id the client could not match a reply, so an id such as 7 counts as
    // unreadable.
    if (id == j.end() || !id->is_string()) return std::nullopt;
    SRequest req;
    req.request_id = id->get<std::string>();
    // A wrong type here is tolerated and leaves the action empty: {"request_id": "a1", "action":
    // 5} still gives a request that can be answered under "a1".
    if (auto a = j.find("action"); a != j.end() && a->is_string())
        req.action = a->get<std::string>();
    if (auto p = j.find("params"); p != j.end()) req.params = NormalizeNumbers(*p);
    return req;
}

}  // namespace

std::expected<SRequest, RequestDecodeError> DecodeRequest(std::string_view text) {
    auto parsed = ParseJson(text);
    if (!parsed) return std::unexpected(RequestDecodeError{parsed.error(), std::nullopt});
    const json& j = *parsed;
    // A top-level array or number has no members, so there is no id to look for and the error
    // carries no request.
    if (!j.is_object()) {
        return std::unexpected(
            RequestDecodeError{Error("json: cannot unmarshal " + std::string(j.type_name()) +
                                     " into value of type SRequest"),
                               std::nullopt});
    }
    SRequest req;
    FieldReader r(j, "SRequest");
    json params;
    r.Text("request_id", req.request_id).Text("action", req.action).Raw("params", params);
    if (auto d = r.Done(); !d)
        return std::unexpected(RequestDecodeError{d.error(), answerablePart(j)});
    // Params are read raw, so their type is checked here. A missing member stays null and passes,
    // while "params": "x" fails with "cannot unmarshal string".
    if (!params.is_null() && !params.is_object()) {
        return std::unexpected(RequestDecodeError{
            Error(fmt::format("json: cannot unmarshal {} into Go struct field SRequest.params of "
                              "type SRequestParams",
                              params.type_name())),
            answerablePart(j)});
    }
    req.params = NormalizeNumbers(std::move(params));
    return req;
}

ojson SResponse::ToJson() const {
    ojson j = ojson::object();
    j["code"] = code;
    j["message"] = message;
    j["data"] = data;
    return j;
}

std::string SResponse::String() const { return Dump(ToJson()); }

SResponse errorResponse(int code, std::string message) {
    return SResponse{code, std::move(message), nullptr};
}

SResponse SuccessResponse(std::string message, ojson data) {
    // Code 0 marks success; the handlers' failures use codes such as 400 and 500.
    return SResponse{0, std::move(message), std::move(data)};
}

ojson SEvent::ToJson() const {
    ojson j = ojson::object();
    j["name"] = name;
    j["data"] = data;
    return j;
}

ojson SMessage::ToJson() const {
    ojson j = ojson::object();
    j["type"] = type;
    // Events keep the key with a null value, so both kinds of message have the same three members.
    j["request"] = request ? request->ToJson() : ojson(nullptr);
    j["content"] = content;
    return j;
}

std::string SMessage::String() const { return Dump(ToJson()); }

SMessage NewSEvent(std::string name, ojson data) {
    SEvent ev{std::move(name), std::move(data)};
    return SMessage{"event", std::nullopt, ev.ToJson()};
}

SMessage NewSResponseMessage(const SRequest& request, const SResponse& response) {
    // The whole request is copied into the reply, and its request_id tells the client which call
    // was answered.
    return SMessage{"response", request, response.ToJson()};
}

}  // namespace tavro::control
