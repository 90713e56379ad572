/*
 * Checks how action parameters are decoded from JSON into a typed record, and what is answered and
 * logged when decoding fails. The first test calls Handle directly with a small local record,
 * counting how often the body runs. The second sends badly typed parameters through execAction,
 * one table row at a time, to see that the registered handlers answer alike. Both read log lines
 * from a ScopedLogCapture, which has to exist before the call whose lines are examined.
 */
#include "control/handle.hpp"

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace tavro::control {
namespace {

using test::ScopedLogCapture;

// The smallest record Handle can decode: one integer and a FromJson that returns either the filled
// record or an error.
struct CountParams {
    std::int64_t count = 0;
    static Result<CountParams> FromJson(const json& j) {
        CountParams p;
        // The name given here appears in the decode error, as in "CountParams.count of type int"
        // below.
        FieldReader r(j, "CountParams");
        r.Int("count", p.count);
        // The result of r.Int is not looked at, so a wrong type comes to light here. Without this
        // check {"count":"3"} would pass as a decoded record.
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        return p;
    }
};

TEST(Handle, DecodedRecordReachesTheBodyAndFailuresAnswerAsConfigured) {
    ScopedLogCapture cap(log::Level::Trace);
    int calls = 0;
    auto body = [&](const CountParams& p) {
        ++calls;
        return SuccessResponse("ok", ojson(p.count));
    };
    EXPECT_EQ(Handle<CountParams>(json{{"count", 3}}, {.logPrefix = "[T] bad: "}, body).data,
              ojson(3));
    EXPECT_EQ(calls, 1);

    // A number sent as text is not converted: "3" fails where 3 succeeded. With no message
    // configured, the answer carries the general text and the detail goes to the log.
    auto standard = Handle<CountParams>(json{{"count", "3"}}, {.logPrefix = "[T] bad: "}, body);
    EXPECT_EQ(standard.String(), R"({"code":400,"message":"参数格式不正确","data":null})");
    // An explicitly empty message puts the decode error itself into the answer, and an empty
    // prefix keeps it out of the log.
    auto own = Handle<CountParams>(json{{"count", "3"}}, {.logPrefix = "", .message = ""}, body);
    EXPECT_EQ(own.code, 400);
    EXPECT_EQ(own.message,
              "解析参数失败: json: cannot unmarshal string into Go struct field "
              "CountParams.count of type int");
    // Still 1 from the first request, so neither failure reached the body.
    EXPECT_EQ(calls, 1);
    auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), 1u);  // the second failure asked for no log line
    EXPECT_TRUE(lines[0].starts_with("[ERROR]")) << lines[0];
    // The line names the file that called Handle, which lets a reader of the log find the handler
    // concerned.
    EXPECT_NE(lines[0].find("handle_test.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[T] bad: 解析参数失败: json: cannot unmarshal string"),
              std::string::npos)
        << lines[0];
}

// Every action with a parameter record, given a member of the wrong JSON type: the answer, the
// error line and the handler it names.
TEST(Handle, EveryActionWithParamsAnswersUndecodableParams) {
    struct Case {
        const char* action;
        // Mostly an object with one member of the wrong type. The two "[1]" rows send an array
        // where an object is expected, so the parameters fail as a whole.
        const char* params;
        const char* logPrefix;  // empty: no error line
        const char* file;
    } cases[] = {
        {"set_config", R"({"proxy_rule":5})",
         "[control] SetConfig参数解析失败: ", "handlers_config.cpp"},
        {"storage_set", R"({"value":5})",
         "[control] StorageSet参数解析失败: ", "handlers_config.cpp"},
        {"storage_get", R"({"key":5})",
         "[control] StorageGet参数解析失败: ", "handlers_config.cpp"},
        {"storage_delete", R"({"key":true})",
         "[control] StorageDelete参数解析失败: ", "handlers_config.cpp"},
        {"add_local_tunnel", R"({"name":5})",
         "[HandleAddLocalTunnel] 参数解析失败: ", "handlers_tunnels.cpp"},
        {"update_local_tunnel", R"({"url":5})",
         "[HandleUpdateLocalTunnel] 参数解析失败: ", "handlers_tunnels.cpp"},
        {"remove_local_tunnel", R"({"id":[]})",
         "[HandleRemoveLocalTunnel] 参数解析失败: ", "handlers_tunnels.cpp"},
        {"set_active_tunnel", R"({"tunnel":"t"})",
         "[HandleSetActiveTunnel] 参数解析失败: ", "handlers_tunnels.cpp"},
        {"update_rules", R"({"check_only":"yes"})",
         "[HandleUpdateRules] 参数解析失败: ", "handlers_rules.cpp"},
        {"api_request", R"({"headers":{"a":1}})",
         "[control] api_request参数解析失败: ", "handlers_api.cpp"},
        {"get_user_info", R"({"force":1})",
         "[control] get_user_info参数解析失败: ", "handlers_api.cpp"},
        {"get_my_invite_codes", R"({"page":"1"})",
         "[control] get_my_invite_codes参数解析失败: ", "handlers_api.cpp"},
        {"register_device", R"({"inviteCode":1})",
         "[control] register_device参数解析失败: ", "handlers_api.cpp"},
        {"login", R"({"language":1})", "[control] login参数解析失败: ", "handlers_api.cpp"},
        {"get_auth_code", R"({"email":1})",
         "[control] get_auth_code参数解析失败: ", "handlers_api.cpp"},
        {"auth_with_device", "[1]", "[control] auth_with_device参数解析失败: ", "handlers_api.cpp"},
        {"check_auth_with_device", "[1]",
         "[control] check_auth_with_device参数解析失败: ", "handlers_api.cpp"},
    };
    for (const auto& c : cases) {
        // A new capture per row, so that a line logged for one action cannot satisfy the check for
        // the next.
        ScopedLogCapture cap(log::Level::Info);
        SResponse r = execAction(c.action, json::parse(c.params));
        EXPECT_EQ(r.String(), R"({"code":400,"message":"参数格式不正确","data":null})") << c.action;
        bool logged = false;
        for (const auto& line : cap->Lines()) {
            if (line.find(c.logPrefix) == std::string::npos) continue;
            logged = line.starts_with("[ERROR]") && line.find(c.file) != std::string::npos;
            EXPECT_TRUE(logged) << line;
        }
        // Stays false when no line carried the prefix, which catches a handler that answers 400
        // without logging.
        EXPECT_TRUE(logged) << c.action;
    }

    // The diagnostic action answers with the decode error itself.
    SResponse explain = execAction("explain_match", json{{"query", 5}});
    EXPECT_EQ(explain.code, 400);
    EXPECT_TRUE(explain.message.starts_with("解析参数失败: json: cannot unmarshal number"))
        << explain.message;
}

}  // namespace
}  // namespace tavro::control
