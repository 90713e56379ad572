#include "control/message.hpp"

#include <cmath>
#include <limits>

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
    if (id == j.end() || !id->is_string()) return std::nullopt;
    SRequest req;
    req.request_id = id->get<std::string>();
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
    return SMessage{"response", request, response.ToJson()};
}

// ---- FieldReader ----

FieldReader::FieldReader(const json& object, std::string_view record)
    : object_(object), record_(record) {
    if (!object_.is_null() && !object_.is_object()) {
        err_ = Error(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                 object_.type_name(), record_));
    }
}

const json* FieldReader::member(std::string_view key) {
    if (err_ || !object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

void FieldReader::typeError(std::string_view key, const json& v, std::string_view want) {
    if (err_) return;
    std::string got = v.is_number() ? "number" : v.type_name();
    err_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                             got, record_, key, want));
}

FieldReader& FieldReader::Text(std::string_view key, std::string& out) {
    if (const json* v = member(key)) {
        if (v->is_string()) {
            out = v->get<std::string>();
        } else {
            typeError(key, *v, "string");
        }
    }
    return *this;
}

FieldReader& FieldReader::OptionalText(std::string_view key, std::optional<std::string>& out) {
    if (const json* v = member(key)) {
        if (v->is_string()) {
            out = v->get<std::string>();
        } else {
            typeError(key, *v, "string");
        }
    }
    return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
    if (const json* v = member(key)) {
        if (v->is_boolean()) {
            out = v->get<bool>();
        } else {
            typeError(key, *v, "bool");
        }
    }
    return *this;
}

FieldReader& FieldReader::Int(std::string_view key, std::int64_t& out) {
    if (const json* v = member(key)) {
        if (v->is_number_integer()) {
            out = v->get<std::int64_t>();
        } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>() &&
                   std::fabs(v->get<double>()) < 9.2e18) {
            out = static_cast<std::int64_t>(v->get<double>());
        } else {
            typeError(key, *v, "int");
        }
    }
    return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int& out) {
    std::int64_t wide = out;
    Int(key, wide);
    if (!err_) {
        if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
            err_ = Error(fmt::format("json: cannot unmarshal number {} into Go struct field {}.{} "
                                     "of type int",
                                     wide, record_, key));
        } else {
            out = static_cast<int>(wide);
        }
    }
    return *this;
}

FieldReader& FieldReader::TextList(std::string_view key, std::vector<std::string>& out) {
    if (const json* v = member(key)) {
        if (!v->is_array()) {
            typeError(key, *v, "[]string");
            return *this;
        }
        std::vector<std::string> items;
        for (const auto& item : *v) {
            if (item.is_null()) {
                items.emplace_back();
            } else if (item.is_string()) {
                items.push_back(item.get<std::string>());
            } else {
                typeError(key, item, "string");
                return *this;
            }
        }
        out = std::move(items);
    }
    return *this;
}

FieldReader& FieldReader::TextMap(std::string_view key, std::map<std::string, std::string>& out) {
    if (const json* v = member(key)) {
        if (!v->is_object()) {
            typeError(key, *v, "map[string]string");
            return *this;
        }
        std::map<std::string, std::string> items;
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (it->is_null()) {
                items[it.key()] = "";
            } else if (it->is_string()) {
                items[it.key()] = it->get<std::string>();
            } else {
                typeError(key, *it, "string");
                return *this;
            }
        }
        out = std::move(items);
    }
    return *this;
}

FieldReader& FieldReader::Raw(std::string_view key, json& out) {
    if (err_ || !object_.is_object()) return *this;
    auto it = object_.find(std::string(key));
    if (it != object_.end()) out = *it;
    return *this;
}

Result<> FieldReader::Done() const {
    if (err_) return std::unexpected(*err_);
    return {};
}

}  // namespace tavro::control
