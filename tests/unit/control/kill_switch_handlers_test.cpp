// "set_kill_switch" and "get_kill_switch": the choice survives in the store, apart from the
// configuration record, and bad parameters change nothing.
#include <gtest/gtest.h>

#include "config/kill_switch_setting.hpp"
#include "config/store.hpp"
#include "control/router.hpp"
#include "unit/config/temp_store.hpp"

namespace tavro::control {
namespace {

SResponse call(const std::string& action, const char* params) {
    return execAction(action, json::parse(params));
}

class KillSwitchHandlersTest : public testing::TempStoreTest {};

TEST_F(KillSwitchHandlersTest, TheChoiceIsStoredAndReadBack) {
    // Off until the user turns it on.
    EXPECT_EQ(call("get_kill_switch", "null").String(),
              R"({"code":0,"message":"获取成功","data":{"enabled":false}})");
    const std::string configBefore = call("get_config", "null").String();

    struct Step {
        const char* params;
        bool stored;
    } steps[] = {{R"({"enabled":true})", true}, {R"({"enabled":true})", true},
                 {R"({"enabled":false})", false}, {R"({"enabled":true})", true}, {"{}", false}};
    for (const auto& s : steps) {
        auto set = call("set_kill_switch", s.params);
        EXPECT_EQ(set.code, 0) << s.params;
        EXPECT_EQ(set.data, (ojson{{"enabled", s.stored}})) << s.params;
        EXPECT_EQ(call("get_kill_switch", "{}").data, (ojson{{"enabled", s.stored}})) << s.params;
        EXPECT_EQ(config::KillSwitchEnabled(), s.stored);
    }
    EXPECT_EQ(config::DataGetRaw(config::kKillSwitchKey).value_or(""), "false");
    EXPECT_EQ(call("get_config", "null").String(), configBefore);

    ASSERT_TRUE(config::SetKillSwitchEnabled(true));
    for (const char* bad : {R"({"enabled":"yes"})", R"({"enabled":1})", "[]", "-1"}) {
        auto r = call("set_kill_switch", bad);
        EXPECT_EQ(r.code, 400) << bad;
        EXPECT_TRUE(config::KillSwitchEnabled()) << bad;
    }
    // A value that is not a boolean (written by something else) reads as off.
    ASSERT_TRUE(config::DataSet(config::kKillSwitchKey, std::string("on")));
    EXPECT_FALSE(config::KillSwitchEnabled());
}

}  // namespace
}  // namespace tavro::control
