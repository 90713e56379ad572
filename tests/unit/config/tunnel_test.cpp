#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "config/config.hpp"
#include "config/local_tunnels.hpp"
#include "config/store.hpp"
#include "config/tunnel.hpp"
#include "config/udid.hpp"
#include "unit/config/temp_store.hpp"

namespace tavro::config {
namespace {

using testing::TempStoreTest;

struct ParseCase {
    std::string url;
    std::string error;  // empty: parses
    std::string domain = {};
    std::vector<std::string> addrs = {};
    bool anonymity = false;
    std::string user = {}, password = {};
};

TEST(TunnelUrlTest, ParseTable) {
    const ParseCase cases[] = {
        {"q9wss://example.com?addrs=10.0.0.1", "", "example.com", {"10.0.0.1:443"}},
        {"q9wss://example.com:8443/some/path?addrs=%2010.0.0.1%20,%20,,10.0.0.2:8443,#frag",
         "",
         "example.com",
         {"10.0.0.1:443", "10.0.0.2:8443"}},
        {"q9wss://example.com?addrs=+10.0.0.3+", "", "example.com", {"10.0.0.3:443"}},
        {"Q9WSS://Example.com?addrs=a", "", "Example.com", {"a:443"}},
        {"q9wss://[2001:db8::1]:9/?addrs=2001:db8::2,h",
         "",
         "2001:db8::1",
         {"2001:db8::2", "h:443"}},
        {"q9wss://h?addrs=a&addrs=b&anonymity=1&anonymity=0", "", "h", {"a:443"}, true},
        {"q9wss://h?addrs=a&anonymity=true", "", "h", {"a:443"}, false},
        {"q9wss://us%40r:p%3Ass@h?addrs=a", "", "h", {"a:443"}, false, "us@r", "p:ss"},
        {"q9wss://user@h?addrs=a", "", "h", {"a:443"}, false, "user", ""},
        {"", "tunnel or URL is empty"},
        {"q9wss://h?addrs=%zz", "invalid tunnel URL: "},
        {"wss://h?addrs=a", "unsupported protocol: wss (expected q9wss)"},
        {"HTTPS://h?addrs=a", "unsupported protocol: https (expected q9wss)"},
        {"h?addrs=a", "unsupported protocol:  (expected q9wss)"},
        {"q9wss:///p?addrs=a", "domain is required"},
        {"q9wss://h", "addrs parameter is required"},
        {"q9wss://h?#addrs=a", "addrs parameter is required"},
        {"q9wss://u:p@h%2Fx?addrs=a", "invalid domain in tunnel URL: h%2Fx"},
        {"q9wss://u:p@h%40evil?addrs=a", "invalid domain in tunnel URL: h%40evil"},
        {"q9wss://h%0a?addrs=a", "invalid domain in tunnel URL: h%0a"},
        {"q9wss://u:p@h?#?addrs=a", "addrs parameter is required"},
        {"q9wss://h?addrs=&addrs=a", "addrs parameter is required"},
        {"q9wss://h?addrs=,%20,%20%20,", "no valid addresses in addrs parameter"},
    };
    for (const auto& c : cases) {
        auto r = ParseSimpleTunnel(SimpleTunnel{"", "", c.url});
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_TRUE(r.error().message.starts_with(c.error))
                << c.url << " -> " << r.error().message;
            continue;
        }
        ASSERT_TRUE(r) << c.url << " -> " << r.error().message;
        EXPECT_EQ(r->Protocol, "q9wss");
        EXPECT_EQ(r->Domain, c.domain) << c.url;
        EXPECT_EQ(r->Addrs, c.addrs) << c.url;
        EXPECT_EQ(r->Anonymity, c.anonymity) << c.url;
        EXPECT_EQ(r->User, c.user) << c.url;
        EXPECT_EQ(r->Password, c.password) << c.url;
    }
    EXPECT_EQ(ParseSimpleTunnel(nullptr).error().message, "tunnel or URL is empty");
}

TEST(TunnelUrlTest, IdsAreEightLowerHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = GenerateSimpleTunnelID();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 45u);
}

TEST(TunnelUrlTest, QueryEscape) {
    EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(QueryEscape("p w/x"), "p+w%2Fx");
    EXPECT_EQ(QueryEscape("a+b&c=d%é"), "a%2Bb%26c%3Dd%25%C3%A9");
}

class FixedProbe : public platform::HardwareProbe {
  public:
    platform::HardwareInfo Read() override {
        platform::HardwareInfo i;
        i.CPU.ModelName = "fixed";
        return i;
    }
};

class TunnelStoreTest : public TempStoreTest {
  protected:
    void SetUp() override {
        TempStoreTest::SetUp();
        ResetUDIDForTesting(std::make_shared<FixedProbe>());
    }
    void TearDown() override {
        ResetUDIDForTesting(nullptr);
        TempStoreTest::TearDown();
    }
};

TEST_F(TunnelStoreTest, AuthUrlWithUrlCredentialsNeverTouchesStore) {
    auto p =
        ParseSimpleTunnel(SimpleTunnel{"", "", "q9wss://u%20x:p%20w%2Fx@h.example:8443/p?addrs=a"});
    ASSERT_TRUE(p);
    auto url = GenerateAuthURL(*p);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "q9wss://u+x:p+w%2Fx@h.example");  // no port, path or query
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(TunnelStoreTest, AuthUrlFallsBackToIdentityAndStoredToken) {
    auto p = ParseSimpleTunnel(SimpleTunnel{"", "", "q9wss://onlyuser@h?addrs=a"});
    ASSERT_TRUE(p);

    auto missing = GenerateAuthURL(*p);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "failed to get auth token: key not found: auth_token (try using URL with "
              "credentials for local testing)");

    ASSERT_TRUE(DataSetRaw("auth_token", R"({"accessToken":"","refreshToken":"r"})"));
    EXPECT_EQ(GenerateAuthURL(*p).error().message,
              "access token is empty, please login first or use URL with credentials");

    ASSERT_TRUE(DataSetRaw("auth_token", R"({"accessToken":"tok/en 1","refreshToken":"r"})"));
    auto url = GenerateAuthURL(*p);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "q9wss://" + GetUDID() + ":tok%2Fen+1@h");

    auto v6 = ParseSimpleTunnel(SimpleTunnel{"", "", "q9wss://a:b@[2001:db8::1]:443?addrs=x"});
    EXPECT_EQ(*GenerateAuthURL(*v6), "q9wss://a:b@[2001:db8::1]");
}

TEST_F(TunnelStoreTest, ActiveTunnelSetClearAndSelect) {
    EXPECT_EQ(SelectTunnel().error().message, "no active tunnel configured");

    auto bad = SetActiveTunnel(SimpleTunnel{"", "bad", "http://h?addrs=a"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "invalid tunnel URL: unsupported protocol: http (expected q9wss)");

    auto set = SetActiveTunnel(SimpleTunnel{"", "home", "q9wss://u:p@h:9?addrs=a,b:1"});
    ASSERT_TRUE(set);
    ASSERT_TRUE(*set);
    EXPECT_TRUE(std::regex_match((*set)->ID, std::regex("[0-9a-f]{8}")));
    Config c = GetConfig();
    ASSERT_TRUE(c.Q9.ActiveTunnel);
    EXPECT_EQ(*c.Q9.ActiveTunnel, **set);
    EXPECT_EQ(c.Version, 4);

    auto sel = SelectTunnel();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->Tunnel, **set);
    EXPECT_EQ(sel->AuthURL, "q9wss://u:p@h");
    EXPECT_EQ(sel->Addrs, (std::vector<std::string>{"a:443", "b:1"}));

    auto kept = SetActiveTunnel(SimpleTunnel{"given", "x", "q9wss://h?addrs=a"});
    EXPECT_EQ((*kept)->ID, "given");

    ASSERT_TRUE(SetActiveTunnel(std::nullopt));
    EXPECT_FALSE(GetConfig().Q9.ActiveTunnel);
}

TEST_F(TunnelStoreTest, LocalListOperations) {
    EXPECT_TRUE(GetLocalTunnels().empty());
    auto a = AddLocalTunnel("A", "q9wss://a?addrs=1");
    auto b = AddLocalTunnel("B", "q9wss://b?addrs=1");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ID, b->ID);

    auto dup = AddLocalTunnel("C", "q9wss://a?addrs=1");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "tunnel with same URL already exists: A");
    auto invalid = AddLocalTunnel("C", "q9wss://a");
    EXPECT_EQ(invalid.error().message, "invalid tunnel URL: addrs parameter is required");

    // Its own URL is fine; another entry's URL is refused and the name change is not kept.
    auto same = UpdateLocalTunnel(a->ID, std::string("A2"), std::string("q9wss://a?addrs=1"));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->Name, "A2");
    auto clash = UpdateLocalTunnel(a->ID, std::string("A3"), std::string("q9wss://b?addrs=1"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "tunnel with same URL already exists: B");
    EXPECT_EQ(GetLocalTunnels()[0].Name, "A2");
    // Absent or empty fields are left alone.
    auto keep = UpdateLocalTunnel(b->ID, std::nullopt, std::string(""));
    EXPECT_EQ(keep->URL, "q9wss://b?addrs=1");
    EXPECT_EQ(UpdateLocalTunnel("nope", std::nullopt, std::nullopt).error().message,
              "tunnel not found: nope");

    EXPECT_EQ(RemoveLocalTunnel("nope").error().message, "tunnel not found: nope");
    ASSERT_TRUE(RemoveLocalTunnel(a->ID));
    ASSERT_TRUE(RemoveLocalTunnel(b->ID));
    EXPECT_TRUE(GetLocalTunnels().empty());
    EXPECT_EQ(*DataGetRaw(kLocalTunnelsKey), "[]");

    // A null or unreadable list reads as empty and is replaced on the next add.
    ASSERT_TRUE(DataSetRaw(kLocalTunnelsKey, "null"));
    EXPECT_TRUE(GetLocalTunnels().empty());
    ASSERT_TRUE(DataSetRaw(kLocalTunnelsKey, "{\"broken\":"));
    EXPECT_TRUE(GetLocalTunnels().empty());
    ASSERT_TRUE(AddLocalTunnel("D", "q9wss://d?addrs=1"));
    EXPECT_EQ(GetLocalTunnels().size(), 1u);
}

// Adds from several threads and several processes at once: every one must survive.
TEST_F(TunnelStoreTest, ConcurrentAddsAllSurvive) {
    ASSERT_TRUE(DataSet("warm", std::string("up")));  // the file exists before the race
    constexpr int kProcs = 2, kThreads = 4, kEach = 4;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kEach * 2; ++i) {
                std::string url =
                    "q9wss://p" + std::to_string(p) + "-" + std::to_string(i) + "?addrs=1";
                if (!AddLocalTunnel("proc", url)) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string url =
                    "q9wss://t" + std::to_string(t) + "-" + std::to_string(i) + "?addrs=1";
                if (!AddLocalTunnel("thread", url)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(GetLocalTunnels().size(), size_t{kProcs * kEach * 2 + kThreads * kEach});
}

}  // namespace
}  // namespace tavro::config
