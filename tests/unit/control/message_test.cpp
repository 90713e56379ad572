/*
 * Pins the exact JSON text of events and responses, and the rules by which incoming text becomes a
 * request or a typed record. Expected envelopes are compared as whole strings, so key order and
 * explicit nulls are part of the contract. A refusal by DecodeRequest is checked in two parts: its
 * error text and, where the id could be read, the partly decoded request that lets a caller answer
 * it. FieldReader is driven through a local record whose FromJson reads its fields in one chain
 * and asks for the error at the end.
 */
#include "control/message.hpp"

#include <gtest/gtest.h>

namespace tavro::control {
namespace {

TEST(Envelope, EventWithoutDataHasNullData) {
    EXPECT_EQ(NewSEvent("auth-status-change").String(),
              R"({"type":"event","request":null,"content":{"name":"auth-status-change","data":null}})");
    // These keys are not added in alphabetical order and the expected text keeps them as added, so
    // ojson must preserve insertion order.
    ojson data = ojson::object();
    data["state"] = "connected";
    data["running"] = true;
    data["startAt"] = 1700000000;
    EXPECT_EQ(NewSEvent("control-status-change", data).String(),
              R"({"type":"event","request":null,"content":{"name":"control-status-change","data":{"state":"connected","running":true,"startAt":1700000000}}})");
}

TEST(Envelope, ResponseEchoesRequestWithSortedParams) {
    // The echo is encoded anew rather than copied: b, a, c comes back as a, b, c and 2.0 as 2,
    // while 1.5 keeps its fraction.
    auto req = DecodeRequest(R"({"action":"x","params":{"b":1,"a":2.0,"c":[1.5]},"request_id":"7"})");
    ASSERT_TRUE(req);
    auto msg = NewSResponseMessage(*req, errorResponse(400, "不支持的操作"));
    EXPECT_EQ(msg.String(),
              R"({"type":"response","request":{"request_id":"7","action":"x","params":{"a":2,"b":1,"c":[1.5]}},"content":{"code":400,"message":"不支持的操作","data":null}})");
    auto ok = NewSResponseMessage(*req, SuccessResponse("ok", ojson("v")));
    EXPECT_NE(ok.String().find(R"("content":{"code":0,"message":"ok","data":"v"})"),
              std::string::npos);
}

TEST(DecodeRequest, AcceptsAndRefuses) {
    // `answerId`: a refused frame whose id was readable, so that id gets an answer.
    struct Case {
        const char* text;
        bool ok;
        // nullptr means the error must carry no request; an empty string is still a readable id
        // and expects one.
        const char* answerId = nullptr;
    } cases[] = {
        {R"({"request_id":"1","action":"version"})", true},
        {R"({"request_id":"1","action":"version","params":null})", true},
        {R"({"request_id":"1","action":"v","params":{},"extra":5})", true},
        {R"({"request_id":null,"action":"v"})", true},
        {R"({})", true},
        {R"({"request_id":1,"action":"v"})", false},
        {R"({"request_id":1,"action":"v","params":-1})", false},
        {R"({"action":"v","params":-1})", false},
        {R"({"request_id":null,"action":5})", false},
        {R"({"request_id":"1","action":["v"]})", false, "1"},
        {R"({"request_id":"2","action":"v","params":"x"})", false, "2"},
        {R"({"request_id":"3","action":"v","params":[1]})", false, "3"},
        {R"({"request_id":"","action":"v","params":-1})", false, ""},
        {R"([1,2])", false},
        {R"("request_id")", false},
        {R"({"request_id":"1",)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto d = DecodeRequest(c.text);
        EXPECT_EQ(d.has_value(), c.ok) << c.text;
        if (d) continue;
        EXPECT_FALSE(d.error().error.message.empty()) << c.text;
        // Compares presence both ways, so a request offered for an unreadable id fails too. It is
        // an ASSERT because the next check dereferences the request.
        ASSERT_EQ(d.error().request.has_value(), c.answerId != nullptr) << c.text;
        if (c.answerId) {
            EXPECT_EQ(d.error().request->request_id, c.answerId) << c.text;
        }
    }
    auto absent = DecodeRequest(R"({"request_id":"1","action":"v"})");
    EXPECT_TRUE(absent->params.is_null());
    EXPECT_EQ(Dump(absent->ToJson()), R"({"request_id":"1","action":"v","params":null})");
}

struct Sample {
    std::string name, url;
    std::optional<std::string> maybe;
    bool flag = false;
    int page = 0;
    std::vector<std::string> types;
    std::map<std::string, std::string> headers;

    // The chained calls write straight into s, and a type error surfaces only in Done, so s must
    // not be returned before that check.
    static Result<Sample> FromJson(const json& j) {
        Sample s;
        FieldReader r(j, "Sample");
        r.Text("name", s.name)
            .Text("url", s.url)
            .OptionalText("maybe", s.maybe)
            .Bool("flag", s.flag)
            .Int("page", s.page)
            .TextList("types", s.types)
            .TextMap("headers", s.headers);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return s;
    }
};

TEST(FieldReader, OnlyWrongJsonTypesFail) {
    // Numbers are judged by value: 3.0 is accepted as an int, 2.5 is not, and 99999999999 is
    // refused because it exceeds a 32-bit int.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"name":"n","url":"u","flag":true,"page":2,"types":["a"],"headers":{"k":"v"}})", true},
        {R"({})", true},
        {R"(null)", true},
        {R"({"name":null,"page":null})", true},
        {R"({"unknown":{"deep":1}})", true},
        {R"({"page":3.0})", true},
        {R"({"name":5})", false},
        {R"({"flag":"true"})", false},
        {R"({"page":2.5})", false},
        {R"({"page":"2"})", false},
        {R"({"page":99999999999})", false},
        {R"({"types":"a"})", false},
        {R"({"types":[1]})", false},
        {R"({"headers":{"k":1}})", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sample::FromJson(json::parse(c.text)).has_value(), c.ok) << c.text;
    }
    auto s = Sample::FromJson(json::parse(R"({"url":"u","maybe":null})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "");
    EXPECT_EQ(s->url, "u");
    EXPECT_FALSE(s->maybe.has_value());
    // The message names record and field; the record part is the "Sample" given to the reader.
    auto bad = Sample::FromJson(json::parse(R"({"name":5})"));
    EXPECT_NE(bad.error().message.find("Sample.name"), std::string::npos);
}

}  // namespace
}  // namespace tavro::control
