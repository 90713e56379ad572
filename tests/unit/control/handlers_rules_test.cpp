/*
 * Drives the rule actions for status, update and explanation through the action table of the rules
 * fixture. The main test follows the whole path: serve the lists, update, read the status, then
 * switch the rule type, reload and ask how a query would be routed. The other tests cover the
 * state before an update, an update that fails and parameters that do not decode.
 */
#include <gtest/gtest.h>

#include "control/router.hpp"
#include "rules/rule_store.hpp"
#include "../rules/rules_fixture.hpp"
#include "support/scoped.hpp"

namespace tavro::control {
namespace {

// Places one address in CN and gives the rest no country, so the GEOIP rows below need no real
// database.
std::string countryOf(std::string_view ip) { return ip == "1.0.8.8" ? "CN" : ""; }

class RuleHandlersTest : public rules::RulesFixture {
protected:
    // Uses the fixture's own table, given by Actions(), and not the default one of execAction.
    SResponse call(const std::string& action, json params = json::object()) {
        return execAction(Actions(), action, params);
    }
};

TEST_F(RuleHandlersTest, StatusBeforeAnyUpdate) {
    SResponse r = call("get_rule_status");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "获取规则状态成功");
    // The first instant of year 1 is what the status shows while no update has taken place.
    EXPECT_EQ(r.data["last_update"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(r.data["update_status"], "idle");
    ASSERT_EQ(r.data["rules"].size(), 3u);
    for (const char* name : {"global", "cn_blacklist", "cn_whitelist"}) {
        const auto& info = r.data["rules"][name];
        EXPECT_EQ(info["name"], name);
        EXPECT_EQ(info["update_available"], true);
        EXPECT_EQ(info["size"], 0);
        EXPECT_EQ(info["last_updated"], "0001-01-01T00:00:00Z");
    }
    EXPECT_EQ(r.data["rules"]["cn_blacklist"]["display_name"], "智能");
    std::string next = r.data["next_update"];
    // Just the time of day is compared, because the date moves with the clock.
    EXPECT_NE(next.find("T06:40:00"), std::string::npos) << next;

    SResponse check = call("update_rules", {{"check_only", true}});
    EXPECT_EQ(check.message, "获取规则状态成功");
    EXPECT_EQ(check.data["rules"].size(), 3u);
    // Neither the status nor the check_only request fetched anything: the server has seen no
    // request so far.
    EXPECT_EQ(server_->TotalRequests(), 0);
}

TEST_F(RuleHandlersTest, UpdateThenStatusThenExplainAcrossRuleTypes) {
    serveProviderLists();
    auto country = test::ScopedExchange(rules::SetCountryLookup, &countryOf);
    SResponse u = call("update_rules", {{"rule_types", {"global"}}});  // still updates every type
    ASSERT_EQ(u.code, 0);
    EXPECT_EQ(u.message, "规则更新成功");
    EXPECT_EQ(u.data["success"], true);
    EXPECT_EQ(u.data["check_only"], false);
    ASSERT_EQ(u.data["updated_rules"].size(), 3u);
    for (const auto& one : u.data["updated_rules"]) {
        EXPECT_EQ(one["success"], true);
        EXPECT_GT(one["new_size"].get<int>(), 0);
        EXPECT_FALSE(one.contains("error"));
    }

    SResponse s = call("get_rule_status");
    EXPECT_NE(s.data["last_update"], "0001-01-01T00:00:00Z");
    for (const char* name : {"global", "cn_blacklist", "cn_whitelist"}) {
        EXPECT_GT(s.data["rules"][name]["size"].get<int>(), 0) << name;
        EXPECT_EQ(s.data["rules"][name]["update_available"], false) << name;
    }

    struct Want {
        const char* type;
        const char* query;
        const char* target;
        // Null where no rule matched and the rule type's own fallback gave the target. The name
        // unknown.example shows this: DIRECT under cn_blacklist, PROXY under cn_whitelist, both
        // without a rule.
        json rule;
    } wants[] = {
        {"global", "WWW.Blocked.Example", "PROXY", nullptr},
        {"cn_blacklist", "WWW.Blocked.Example", "PROXY", {{"type", "DOMAIN"}, {"section", "gfw域名规则"}}},
        {"cn_blacklist", "unknown.example", "DIRECT", nullptr},
        {"cn_whitelist", "unknown.example", "PROXY", nullptr},
        {"cn_whitelist", "1.0.8.8", "DIRECT", {{"type", "GEOIP"}, {"section", "CN地区"}}},
        {"cn_blacklist", "1.0.8.8", "DIRECT", nullptr},
        {"global", "192.168.1.1", "DIRECT", {{"type", "IP-CIDR"}, {"section", "本地IP"}}},
    };
    for (const auto& w : wants) {
        *proxyRule_ = w.type;
        // Has to come between the assignment and the query, so that the explanation is made with
        // the rule set of the type just chosen.
        ASSERT_TRUE(rules::reloadRuleSet());
        SResponse e = call("explain_match", {{"query", w.query}});
        ASSERT_EQ(e.code, 0) << e.message;
        std::string lowered = w.query;
        for (auto& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(e.data["query"], lowered);
        EXPECT_EQ(e.data["target"], w.target) << w.type << " " << w.query;
        EXPECT_EQ(e.data["rule_type"], w.type);
        // Dumping and parsing again turns the ordered answer into plain json, so the comparison
        // does not depend on member order.
        EXPECT_EQ(json::parse(e.data["rule"].dump()), w.rule) << w.type << " " << w.query;
    }
    // Takes effect without a reload. The same name went to PROXY under global in the first row,
    // and is now explained by the learned entry.
    rules::AddDirectDomain({"www.blocked.example"});
    SResponse learned = call("explain_match", {{"query", "www.blocked.example"}});
    EXPECT_EQ(learned.data["rule"]["section"], "learned-direct");
}

TEST_F(RuleHandlersTest, FailedUpdateIsAnsweredWithCodeZero) {
    // Takes away both the place to store lists and the server to fetch them from, so no rule type
    // can succeed.
    store_->FailWrites(true);
    server_.reset();
    SResponse u = call("update_rules");
    // The failure shows in data.success and in the error of the entries. A caller that looks at
    // the code alone would take the update as done.
    EXPECT_EQ(u.code, 0);
    EXPECT_EQ(u.message, "规则更新失败");
    EXPECT_EQ(u.data["success"], false);
    for (const auto& one : u.data["updated_rules"]) {
        EXPECT_EQ(one["error"], "所有规则更新失败");
        EXPECT_EQ(one["new_size"], 0);
    }
}

TEST_F(RuleHandlersTest, BadParams) {
    EXPECT_EQ(call("update_rules", {{"check_only", "yes"}}).code, 400);
    EXPECT_EQ(call("explain_match", {{"query", 5}}).code, 400);
    // A missing query is refused just like one of the wrong type.
    EXPECT_EQ(call("explain_match").code, 400);
}

}  // namespace
}  // namespace tavro::control
