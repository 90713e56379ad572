/*
 * Runs the configuration, storage, tunnel and quit actions against a temporary store and compares
 * both the answers and what is left stored. Requests go through call(), which parses JSON text and
 * passes it to execAction. The fixture replaces process-wide hooks for the hardware probe, the
 * rule reload and the message pusher, so tests can count reloads and catch pushed events. Tests
 * that install further hooks, such as the one for quitting, put them back themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>

#include "config/config.hpp"
#include "config/store.hpp"
#include "config/udid.hpp"
#include "control/handlers_config.hpp"
#include "control/router.hpp"
#include "entry/zarudader.hpp"
#include "rules/rule_types.hpp"
#include "support/scoped.hpp"
#include "support/test_util.hpp"
#include "unit/config/temp_store.hpp"

namespace tavro::control {
namespace {

// Parameters are JSON text, and json::parse throws on malformed text, so a slip in a literal shows
// up as an exception and not as a 400 answer. The default is an empty object, not null.
SResponse call(const std::string& action, const char* params = "{}") {
    return execAction(action, json::parse(params));
}

// Reports empty hardware info, which makes the derived udid the same on whatever machine runs the
// tests. GetUdid depends on this.
class FixedProbe : public platform::HardwareProbe {
public:
    platform::HardwareInfo Read() override { return {}; }
};

class ConfigHandlersTest : public testing::TempStoreTest {
protected:
    // The base SetUp runs first and the base TearDown last, so the temporary store is there for as
    // long as this fixture's hooks are.
    void SetUp() override {
        TempStoreTest::SetUp();
        config::ResetUDIDForTesting(std::make_shared<FixedProbe>());
        rules::ReloadRuleSetHook() = [this] {
            ++reloads_;
            return Result<>{};
        };
    }
    void TearDown() override {
        // The hook from SetUp captures this fixture, so it has to go before the fixture is
        // destroyed. A reload in a later test would otherwise write to a dead counter.
        rules::ReloadRuleSetHook() = [] { return Result<>{}; };
        SetMessagePusher(nullptr);
        config::ResetUDIDForTesting(nullptr);
        TempStoreTest::TearDown();
    }
    // Calls of the reload hook. It starts at 0 for each test, because the framework builds a new
    // fixture object every time.
    int reloads_ = 0;
};

TEST_F(ConfigHandlersTest, GetConfigOnFreshStoreAnswersDefaults) {
    // Compared as text, so the order of the members is checked along with the default values.
    EXPECT_EQ(call("get_config").String(),
              R"({"code":0,"message":"获取成功","data":{"version":4,"socks5":{"listen_at":)"
              R"("127.0.0.1:1080"},"q9":{"active_tunnel":null},"proxy_rule":"cn_whitelist",)"
              R"("filter":{"enabled":false,"allowed_macs":[],"default_action":"direct"}}})");
}

// What acts on the stored record (the local proxy's listen address) hears of every accepted
// change, and of no refused one.
TEST_F(ConfigHandlersTest, SetConfigTellsTheAppliedHookOfAcceptedRecordsOnly) {
    std::vector<std::string> heard;
    SetConfigAppliedHook([&heard](const config::Config& c) { heard.push_back(c.Socks5.ListenAt); });
    // Declared after heard and therefore destroyed before it: the hook is cleared while the vector
    // it refers to still exists, even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { SetConfigAppliedHook(nullptr); }
    } restore;
    ASSERT_EQ(call("set_config", R"({"proxy_rule":"global","socks5":{"listen_at":"127.0.0.1:1081"}})").code, 0);
    // The refused record carries another listen address, so a stray hook call would add a second
    // entry to heard and a stray write would show in GetConfig.
    EXPECT_EQ(call("set_config", R"({"proxy_rule":"bogus","socks5":{"listen_at":"127.0.0.1:9"}})").code, 422);
    EXPECT_EQ(heard, (std::vector<std::string>{"127.0.0.1:1081"}));
    EXPECT_EQ(config::GetConfig().Socks5.ListenAt, "127.0.0.1:1081");
}

TEST_F(ConfigHandlersTest, ConfigOptionsListTheRuleTypes) {
    auto resp = call("get_config_options");
    EXPECT_EQ(resp.message, "获取选项成功");
    // A set of "name=display_name" pairs, which leaves the order of the listed types free.
    std::set<std::string> seen;
    for (const auto& t : resp.data["rule_types"]) {
        seen.insert(t["name"].get<std::string>() + "=" + t["display_name"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"global=全局", "cn_blacklist=智能", "cn_whitelist=轻量"}));
}

TEST_F(ConfigHandlersTest, UnknownRuleIs422AndStoresNothing) {
    auto resp = call("set_config", R"({"version":4,"proxy_rule":"bogus"})");
    EXPECT_EQ(resp.String(), R"({"code":422,"message":"无效的规则类型: bogus","data":null})");
    // Nothing at all is under the key, not even a default record, because the rule was refused
    // before any write.
    EXPECT_FALSE(config::DataGetRaw(config::kConfigKey));
    EXPECT_EQ(reloads_, 0);

    // A wrong JSON type fails in decoding and answers 400, while the well-typed but unknown rule
    // above answered 422.
    auto bad = call("set_config", R"({"version":"4"})");
    EXPECT_EQ(bad.String(), R"({"code":400,"message":"参数格式不正确","data":null})");
    EXPECT_FALSE(config::DataGetRaw(config::kConfigKey));
}

TEST_F(ConfigHandlersTest, SetConfigStoresVersionFourReloadsAndNotifies) {
    std::promise<std::string> pushed;
    auto fut = pushed.get_future();
    // The test changes the configuration twice, and a second set_value on the promise would throw,
    // so the flag lets just the first event through. It sits in a shared_ptr because a once_flag
    // cannot be copied, which would make the lambda uncopyable too.
    SetMessagePusher([&pushed, once = std::make_shared<std::once_flag>()](std::string text) {
        std::call_once(*once, [&] { pushed.set_value(text); });
    });

    auto resp = call("set_config",
                     R"({"version":1,"proxy_rule":"global","socks5":{"listen_at":"1.2.3.4:5"},)"
                     R"("q9":{"active_tunnel":{"id":"ab","name":"n","url":"q9wss://h?addrs=a"}}})");
    ASSERT_EQ(resp.code, 0) << resp.String();
    EXPECT_EQ(resp.message, "设置成功");
    // The request said version 1. The handler overrides it with 4, both in the answer and in the
    // stored record.
    EXPECT_EQ(resp.data["version"], 4);
    EXPECT_EQ(reloads_, 1);
    config::Config stored = config::GetConfig();
    EXPECT_EQ(stored.Version, 4);
    EXPECT_EQ(stored.ProxyRule, "global");
    EXPECT_EQ(stored.Filter.DefaultAction, "");  // the record is replaced as sent
    // Asserted before get(), which would block forever if no event came.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto ev = json::parse(fut.get());
    EXPECT_EQ(ev["type"], "event");
    EXPECT_EQ(ev["content"]["name"], "config-change");
    const auto& data = ev["content"]["data"];
    EXPECT_EQ(data["proxy_rule"], "global");
    EXPECT_EQ(data["q9"]["active_tunnel"]["id"], "ab");
    EXPECT_EQ(data["socks5"]["listen_at"], "1.2.3.4:5");
    // The value depends on the clock, so just its type is checked.
    EXPECT_TRUE(data["timestamp"].is_number_integer());
    // The event carries a selection of the record, not the whole of it.
    EXPECT_FALSE(data.contains("filter"));

    // An empty rule is stored as it is and does not reload; an absent q9 clears the tunnel.
    auto empty = call("set_config", R"({"proxy_rule":""})");
    ASSERT_EQ(empty.code, 0);
    EXPECT_EQ(reloads_, 1);
    EXPECT_EQ(config::GetConfig().ProxyRule, "");
    EXPECT_FALSE(config::GetConfig().Q9.ActiveTunnel);
}

TEST_F(ConfigHandlersTest, StorageActions) {
    // A key that was never set reads as empty text with code 0, so a caller cannot tell it from
    // one holding an empty string.
    EXPECT_EQ(call("storage_get", R"({"key":"never"})").String(),
              R"({"code":0,"message":"获取存储成功","data":""})");
    EXPECT_EQ(call("storage_set", R"({"key":"theme","value":"dark"})").String(),
              R"({"code":0,"message":"存储设置成功","data":null})");
    // Values are stored as JSON text, hence the quotes around dark in the raw form. The next read
    // takes them off again.
    EXPECT_EQ(*config::DataGetRaw("theme"), "\"dark\"");
    EXPECT_EQ(call("storage_get", R"({"key":"theme"})").data, "dark");
    EXPECT_EQ(call("storage_delete", R"({"key":"theme"})").message, "存储删除成功");
    EXPECT_EQ(call("storage_get", R"({"key":"theme"})").data, "");
    // Values of other types read as empty text rather than failing.
    ASSERT_TRUE(config::DataSetRaw("obj", R"({"a":1})"));
    EXPECT_EQ(call("storage_get", R"({"key":"obj"})").data, "");
    EXPECT_EQ(call("storage_set", R"({"key":1})").code, 400);
}

TEST_F(ConfigHandlersTest, GetUdid) {
    auto resp = call("get_udid");
    EXPECT_EQ(resp.message, "获取udid成功");
    // Follows from the empty info of FixedProbe. A change in how the id is derived from hardware
    // info breaks this comparison.
    EXPECT_EQ(resp.data, "c4307658a25b745063840b5cca594d73ca35984217aa8bef70f447ad54598b1c");
}

// The steps build on one another: the id answered by the first add is spliced into the update and
// both removals.
TEST_F(ConfigHandlersTest, LocalTunnelActions) {
    auto first = call("add_local_tunnel", R"({"name":"first","url":"q9wss://h?addrs=a"})");
    ASSERT_EQ(first.code, 0) << first.String();
    EXPECT_EQ(first.message, "添加本地隧道成功");
    std::string id = first.data["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}")));

    // Duplicates are found by URL, not by name, and the message names the tunnel that already
    // holds the URL.
    EXPECT_EQ(call("add_local_tunnel", R"({"name":"second","url":"q9wss://h?addrs=a"})").String(),
              R"({"code":400,"message":"tunnel with same URL already exists: first","data":null})");
    EXPECT_EQ(call("add_local_tunnel", R"({"name":5,"url":"q9wss://h?addrs=a"})").message,
              "参数格式不正确");
    EXPECT_EQ(call("add_local_tunnel", R"({"url":"q9wss://h"})").message,
              "invalid tunnel URL: addrs parameter is required");

    // A null name leaves the old one in place, while the given url replaces the stored one. The
    // temporary string behind c_str() lives until the full expression ends, which is after call()
    // has returned.
    auto upd = call("update_local_tunnel",
                    (R"({"id":")" + id + R"(","name":null,"url":"q9wss://g?addrs=b"})").c_str());
    ASSERT_EQ(upd.code, 0) << upd.String();
    EXPECT_EQ(upd.data["name"], "first");
    EXPECT_EQ(upd.data["url"], "q9wss://g?addrs=b");

    auto list = call("get_local_tunnels");
    EXPECT_EQ(list.message, "获取本地隧道列表成功");
    ASSERT_EQ(list.data.size(), 1u);

    EXPECT_EQ(call("remove_local_tunnel", (R"({"id":")" + id + R"("})").c_str()).String(),
              R"({"code":0,"message":"删除本地隧道成功","data":null})");
    // Removing the same id again is an error, not a silent success.
    EXPECT_EQ(call("remove_local_tunnel", (R"({"id":")" + id + R"("})").c_str()).message,
              "tunnel not found: " + id);
    // An emptied list is answered as [], not null.
    EXPECT_EQ(call("get_local_tunnels").data, ojson::array());
}

TEST_F(ConfigHandlersTest, ActiveTunnelActions) {
    EXPECT_EQ(call("get_active_tunnel").String(),
              R"({"code":0,"message":"获取激活隧道成功","data":null})");
    // An empty id is filled in: the answer holds a generated one of 8 characters, and
    // get_active_tunnel then returns that same record.
    auto set = call("set_active_tunnel",
                    R"({"tunnel":{"id":"","name":"n","url":"q9wss://h?addrs=a"}})");
    ASSERT_EQ(set.code, 0) << set.String();
    EXPECT_EQ(set.message, "设置激活隧道成功");
    EXPECT_EQ(set.data["id"].get<std::string>().size(), 8u);
    EXPECT_EQ(call("get_active_tunnel").data, set.data);

    EXPECT_EQ(call("set_active_tunnel", R"({"tunnel":{"url":"ftp://x"}})").message,
              "invalid tunnel URL: unsupported protocol: ftp (expected q9wss)");
    // A null tunnel is valid input and clears the active one, unlike the bad URL above, which is
    // refused.
    EXPECT_EQ(call("set_active_tunnel", R"({"tunnel":null})").String(),
              R"({"code":0,"message":"设置激活隧道成功","data":null})");
    EXPECT_EQ(call("get_active_tunnel").data, nullptr);
}

TEST_F(ConfigHandlersTest, ApiTunnelListFailsWhenBackendIsDown) {
    // Entry discovery and the backend both on a closed loopback port: nothing leaves the host.
    test::ScopedEnv registry("TAVRO_REGISTRY_URLS", "http://127.0.0.1:1/");
    test::ScopedEnv entryUrl("TAVRO_ENTRY_DEFAULT", "http://127.0.0.1:1");
    auto noLearning = test::ScopedExchange(entry::SetDirectDomainSink, entry::DirectDomainSink{});
    entry::ResetForTesting();
    // Both actions have to report the failure with null data. An empty list with code 0 would look
    // like a backend that has no tunnels.
    for (const char* action : {"get_api_tunnels", "get_tunnels"}) {
        EXPECT_EQ(call(action).String(),
                  R"({"code":500,"message":"获取隧道列表失败","data":null})");
    }
    entry::ResetForTesting();
}

TEST_F(ConfigHandlersTest, QuitServiceAnswersThenExitsWithZero) {
    std::promise<int> exited;
    auto fut = exited.get_future();
    auto saved = QuitExitHook();
    // Receives the exit status in place of ending the process, which would take the test run down
    // with it.
    QuitExitHook() = [&](int status) { exited.set_value(status); };
    // Taken before the call, so that the measured time covers the whole delay.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("quit_service").String(),
              R"({"code":0,"message":"服务将在100毫秒后退出","data":null})");
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0);
    // Just the lower bound is checked, since a busy machine may run the hook later than 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    QuitExitHook() = saved;
}

}  // namespace
}  // namespace tavro::control
