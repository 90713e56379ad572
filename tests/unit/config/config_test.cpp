/*
 * Checks how GetConfig() treats the stored record and when it writes it back. The tests plant raw
 * JSON under kConfigKey, load it, then compare both the fields and the bytes left in the store. A
 * missing or undecodable record is replaced by defaults, an older one is upgraded to version 4 and
 * saved, and a newer one is returned and left alone.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/store.hpp"
#include "unit/config/temp_store.hpp"

namespace tavro::config {
namespace {

using testing::TempStoreTest;

class ConfigTest : public TempStoreTest {};

// Compared as text, so the order of members and the absence of spaces are part of what is checked.
constexpr const char* kDefaults =
    R"({"version":4,"socks5":{"listen_at":"127.0.0.1:1080"},"q9":{"active_tunnel":null},)"
    R"("proxy_rule":"cn_whitelist","filter":{"enabled":false,"allowed_macs":[],)"
    R"("default_action":"direct"}})";

TEST_F(ConfigTest, EmptyStoreGetsExactDefaultsStored) {
    Config c = GetConfig();
    EXPECT_EQ(c.Version, 4);
    EXPECT_EQ(c.Socks5.ListenAt, "127.0.0.1:1080");
    EXPECT_FALSE(c.Q9.ActiveTunnel);
    EXPECT_EQ(c.ProxyRule, "cn_whitelist");
    EXPECT_FALSE(c.Filter.Enabled);
    EXPECT_TRUE(c.Filter.AllowedMacs.empty());
    EXPECT_EQ(c.Filter.DefaultAction, "direct");
    EXPECT_EQ(*DataGetRaw(kConfigKey), kDefaults);
}

TEST_F(ConfigTest, OldVersionLosesActiveTunnelAndIsRewritten) {
    // Version 3 is below 4, so the tunnel is dropped and the version raised, while proxy_rule is
    // kept. The record has no socks5 or filter member on purpose.
    ASSERT_TRUE(DataSetRaw(kConfigKey,
                           R"({"version":3,"q9":{"active_tunnel":{"id":"a","name":"n","url":"u"}},)"
                           R"("proxy_rule":"global"})"));
    Config c = GetConfig();
    EXPECT_EQ(c.Version, 4);
    EXPECT_FALSE(c.Q9.ActiveTunnel);
    EXPECT_EQ(c.ProxyRule, "global");
    EXPECT_EQ(c.Socks5.ListenAt, "");  // missing members stay empty; no defaults are mixed in
    EXPECT_EQ(*DataGetRaw(kConfigKey),
              R"({"version":4,"socks5":{"listen_at":""},"q9":{"active_tunnel":null},)"
              R"("proxy_rule":"global","filter":{"enabled":false,"allowed_macs":[],)"
              R"("default_action":""}})");
}

TEST_F(ConfigTest, NewerVersionIsReturnedUnchangedAndNotRewritten) {
    // The spaces are deliberate: writing the record again in compact form would remove them, so
    // equal text proves that it was not rewritten.
    const std::string stored =
        R"({ "version": 5, "q9": {"active_tunnel": {"id":"a","name":"n","url":"u"}}, "x": 1 })";
    ASSERT_TRUE(DataSetRaw(kConfigKey, stored));
    Config c = GetConfig();
    EXPECT_EQ(c.Version, 5);
    ASSERT_TRUE(c.Q9.ActiveTunnel);
    EXPECT_EQ(c.Q9.ActiveTunnel->ID, "a");
    EXPECT_EQ(*DataGetRaw(kConfigKey), stored);
}

TEST_F(ConfigTest, UnreadableRecordIsReplacedByDefaults) {
    // This is valid JSON, but a version of the wrong type makes decoding fail, and then the whole
    // record is given up.
    ASSERT_TRUE(DataSetRaw(kConfigKey, R"({"version":"four"})"));
    EXPECT_EQ(GetConfig().Version, 4);
    EXPECT_EQ(*DataGetRaw(kConfigKey), kDefaults);
}

TEST_F(ConfigTest, DecodingIsStrictAboutTypesOnly) {
    // Missing members, unknown members and a null list are accepted, and so is 1.0 as an integer.
    // A member of the wrong type, even one list element, rejects the record.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({})", true},
        {R"({"filter":{"allowed_macs":null}})", true},
        {R"({"unknown":{"deep":[1,2]}})", true},
        {R"({"version":1.0})", true},
        {R"({"version":"4"})", false},
        {R"({"socks5":[]})", false},
        {R"({"q9":{"active_tunnel":"id"}})", false},
        {R"({"filter":{"allowed_macs":[1]}})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Config::FromJson(json::parse(c.text)).has_value(), c.ok) << c.text;
    }
    // A null list is read as empty and written as "[]", so null does not survive a round trip.
    auto c = Config::FromJson(json::parse(R"({"filter":{"allowed_macs":null}})"));
    EXPECT_EQ(Dump(c->ToJson()["filter"]["allowed_macs"]), "[]");
}

TEST_F(ConfigTest, UpdateConfigStoresVersionFour) {
    ASSERT_TRUE(DataSetRaw(kConfigKey, R"({"version":2,"proxy_rule":"global"})"));
    // The callback edits the loaded record, not a blank one, which is why "global" from the
    // version 2 record is still there afterwards.
    auto r = UpdateConfig([](Config& c) { c.Socks5.ListenAt = "0.0.0.0:1"; });
    ASSERT_TRUE(r);
    Config back = GetConfig();
    EXPECT_EQ(back.Version, 4);
    EXPECT_EQ(back.ProxyRule, "global");
    EXPECT_EQ(back.Socks5.ListenAt, "0.0.0.0:1");
}

}  // namespace
}  // namespace tavro::config
