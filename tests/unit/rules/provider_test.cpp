/*
 * Tests the conversion of a Clash configuration into rule text, and the step beneath it that reads
 * one provider's list from the cache or the server. A typical test writes a cache file, sets its
 * age through the modification time, chooses the server's answer and then counts requests to see
 * which source was used. The age has to be set after the file is written, because writing makes it
 * fresh again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rules_fixture.hpp"

namespace tavro::rules {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent directory first, as an ofstream does not. The stream is a temporary that
// closes at the end of its statement, so a modification time set afterwards stays as set.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

int leftoverTempFiles(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    // With the error_code overload a directory that does not exist counts as holding no files
    // instead of throwing.
    for (auto& e : fs::directory_iterator(dir, ec)) n += e.path().filename().string().find(".tmp-") != std::string::npos;
    return n;
}

using ProviderTest = RulesFixture;

TEST_F(ProviderTest, ConvertsEveryRuleLineKind) {
    const char* yaml = R"(
rule-providers:
  sites:
    type: http
    behavior: domain
    path: ./ruleset/sites.yaml
    rules: ['+.example.test', 'example.test']
  nets:
    behavior: ipcidr
    rules: ['10.0.0.0/8']
  apps:
    behavior: classical
    rules: ['PROCESS-NAME,x']
rules:
  - RULE-SET,sites,direct
  - RULE-SET,nets,REJECT
  - RULE-SET,apps,DIRECT
  - RULE-SET,missing,DIRECT
  - DOMAIN-SUFFIX,example.test,DIRECT
  - GEOIP,LAN,DIRECT
  - GEOIP,CN,DIRECT,no-resolve
  - GEOIP,CN
  - MATCH,DIRECT
)";
    auto text = ConvertClashRules(yaml);
    ASSERT_TRUE(text) << text.error().message;
    // Traces each rule: "direct" in lower case still gives DIRECT, and '+.example.test' becomes
    // '.example.test'. The classical provider, the undefined one and the DOMAIN-SUFFIX line leave
    // no section. LAN expands to a fixed list of networks, the two GEOIP,CN lines together leave
    // one section with target PROXY, and MATCH becomes the ANY section.
    EXPECT_EQ(*text,
              "[name=sites域名规则,rule=DOMAIN,target=DIRECT]\n.example.test\nexample.test\n\n"
              "[name=nets网段规则,rule=IP-CIDR,target=REJECT]\n10.0.0.0/8\n\n"
              "[name=LAN,rule=IP-CIDR,target=DIRECT]\n10.0.0.0/8\n172.16.0.0/12\n192.168.0.0/16\n127.0.0.0/8\n"
              "fc00::/7\nfe80::/10\n\n"
              "[name=CN地区,rule=GEOIP,target=PROXY]\nCN\n\n"
              "[name=兜底规则,rule=ANY,target=DIRECT]\nall\n\n");
    EXPECT_EQ(server_->TotalRequests(), 0);  // inline lists are never downloaded
    EXPECT_FALSE(fs::exists(dir_ / "cache"));
}

TEST_F(ProviderTest, BadConfigurationFails) {
    auto r = ConvertClashRules("rules: [unclosed");
    ASSERT_FALSE(r);
    // Only the prefix is compared; the text after it describes the YAML error.
    EXPECT_TRUE(r.error().message.starts_with("parse main config failed: ")) << r.error().message;
}

TEST_F(ProviderTest, FreshCacheIsUsedWithoutRequestAndStaleOneIsDownloaded) {
    // The cached and the served list hold different names, so the result itself shows which one
    // was read.
    write(cacheFile("sites.yaml"), "payload:\n  - '+.cached.test'\n");
    std::string url = server_->BaseUrl() + "/rules/sites.txt";
    server_->Set("/rules/sites.txt", {200, "payload:\n  - '+.fresh.test'\n"});
    auto r = readProviderRules("http", "domain", url, "./ruleset/sites.yaml", 86400, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, std::vector<std::string>{"+.cached.test"});
    EXPECT_EQ(server_->TotalRequests(), 0);

    // The interval is 86400 seconds, or 24 hours, so a file 25 hours old is stale and has to be
    // fetched again.
    fs::last_write_time(cacheFile("sites.yaml"), fs::file_time_type::clock::now() - std::chrono::hours(25));
    r = readProviderRules("http", "domain", url, "./ruleset/sites.yaml", 86400, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, std::vector<std::string>{"+.fresh.test"});
    EXPECT_EQ(server_->Requests("/rules/sites.txt"), 1);

    // A provider that is not "http" is never downloaded, even when stale.
    fs::last_write_time(cacheFile("sites.yaml"), fs::file_time_type::clock::now() - std::chrono::hours(25));
    r = readProviderRules("file", "domain", url, "./ruleset/sites.yaml", 86400, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(server_->Requests("/rules/sites.txt"), 1);
}

TEST_F(ProviderTest, FailedDownloadsKeepTheCachedCopyAndFailTheConversion) {
    const std::string old = "payload:\n  - '+.old.test'\n";
    struct Case {
        const char* name;
        testing::HttpTestServer::Answer answer;
        const char* wantInError;
    } cases[] = {
        {"status 404", {404, "<html>not here</html>"}, "unexpected status 404"},
        {"status 500", {500, "oops"}, "unexpected status 500"},
        {"cut off", {200, "payload:\n  - '+.new.test'\n  - '+.more.test'\n", true}, "download failed (attempt 3)"},
    };
    for (const auto& c : cases) {
        // Each case starts from the same stale copy: a fresh one would be used without a request,
        // and the failure would never happen.
        write(cacheFile("sites.yaml"), old);
        fs::last_write_time(cacheFile("sites.yaml"), fs::file_time_type::clock::now() - std::chrono::hours(25));
        server_->Set("/rules/sites.txt", c.answer);
        // The server's count runs on across the cases, so each one measures its own difference.
        int before = server_->Requests("/rules/sites.txt");
        auto r = readProviderRules("http", "domain", server_->BaseUrl() + "/rules/sites.txt", "./ruleset/sites.yaml",
                                   86400, {});
        // The stale copy is kept on disk but not used as a fallback: the read itself fails.
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.wantInError), std::string::npos) << c.name << ": " << r.error().message;
        // Each kind of failure, a 404 included, is tried three times before giving up.
        EXPECT_EQ(server_->Requests("/rules/sites.txt") - before, 3) << c.name;
        EXPECT_EQ(slurp(cacheFile("sites.yaml")), old) << c.name;
        EXPECT_EQ(leftoverTempFiles(cacheFile("sites.yaml").parent_path()), 0) << c.name;
    }
    // The file is still stale and the server still cuts its answer off, so the whole conversion
    // must fail rather than leave this provider's section out.
    std::string yaml = "rule-providers:\n  sites:\n    type: http\n    behavior: domain\n    url: " + server_->BaseUrl() +
                       "/rules/sites.txt\n    path: ./ruleset/sites.yaml\n    interval: 86400\n"
                       "rules:\n  - RULE-SET,sites,DIRECT\n";
    auto conv = ConvertClashRules(yaml);
    ASSERT_FALSE(conv);
    EXPECT_TRUE(conv.error().message.starts_with("read provider sites failed: ")) << conv.error().message;
}

TEST_F(ProviderTest, TruncatedCachedFileIsDownloadedOnceMore) {
    // Just written, so fresh by age, but the last quote is never closed and the YAML does not
    // parse. That alone must cause a download, and the second entry then arrives whole.
    write(cacheFile("sites.yaml"), "payload:\n  - '+.a.test'\n  - '+.b.te");
    server_->Set("/rules/sites.txt", {200, "payload:\n  - '+.a.test'\n  - '+.b.test'\n"});
    auto r = readProviderRules("http", "domain", server_->BaseUrl() + "/rules/sites.txt", "./ruleset/sites.yaml",
                               86400, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(server_->Requests("/rules/sites.txt"), 1);
}

TEST_F(ProviderTest, UnsafeProviderPathsAndBehaviorsAreRefused) {
    // None of these paths ends in a usable file name, so there is nothing to store the download
    // under.
    for (const char* path : {"..", ".", "", "./ruleset/"}) {
        auto r = readProviderRules("http", "domain", server_->BaseUrl() + "/x", path, 0, {});
        ASSERT_FALSE(r) << path;
        EXPECT_NE(r.error().message.find("invalid provider path"), std::string::npos) << r.error().message;
    }
    // Only the last element counts, so a path climbing out still lands in the cache directory.
    server_->Set("/rules/x.txt", {200, "payload: ['a.test']\n"});
    auto r = readProviderRules("http", "domain", server_->BaseUrl() + "/rules/x.txt", "../../x.yaml", 0, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::exists(cacheFile("x.yaml")));
    // The path and the address worked in the call above, which leaves the behavior as the one
    // thing to refuse.
    r = readProviderRules("http", "other", server_->BaseUrl() + "/rules/x.txt", "x.yaml", 86400, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unsupported behavior: other");
}

TEST_F(ProviderTest, ConcurrentConversionsDownloadASharedFileOnce) {
    server_->Set("/rules/sites.txt", {200, "payload:\n  - '+.a.test'\n", false, 100});
    std::string yaml = "rule-providers:\n  sites:\n    type: http\n    behavior: domain\n    url: " + server_->BaseUrl() +
                       "/rules/sites.txt\n    path: ./ruleset/sites.yaml\n    interval: 86400\n"
                       "rules:\n  - RULE-SET,sites,DIRECT\n";
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        // Successes are counted in an atomic and checked after the joins. The threads hold
        // references to yaml and ok, so they must finish before this scope ends.
        ts.emplace_back([&] {
            if (auto r = ConvertClashRules(yaml); r && r->find(".a.test") != std::string::npos) ++ok;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 4);
    // The four conversions share one cache file: one of them downloads it, and the others must
    // still return its rule without a second request.
    EXPECT_EQ(server_->Requests("/rules/sites.txt"), 1);
}

TEST_F(ProviderTest, BuiltinConfigurationsNameThirteenProvidersUnderTheBase) {
    for (const char* type : {"cn_blacklist", "cn_whitelist"}) {
        auto cfg = ParseClashConfig(BuiltinClashConfig(type));
        ASSERT_TRUE(cfg) << type;
        EXPECT_EQ(cfg->RuleProviders.size(), 13u);
        // The addresses are built on the fixture's server, so the built-in text takes its base at
        // run time. A provider missing from the map would make at() throw and fail the test.
        EXPECT_EQ(cfg->RuleProviders.at("gfw").URL, server_->BaseUrl() + "/rules/gfw.txt");
        EXPECT_EQ(cfg->RuleProviders.at("cncidr").Behavior, "ipcidr");
        EXPECT_EQ(cfg->RuleProviders.at("applications").Interval, 86400);
    }
    // Dereferenced without a check because the loop above has already parsed both configurations
    // and ends the test if either fails.
    EXPECT_EQ(ParseClashConfig(BuiltinClashConfig("cn_blacklist"))->Rules.size(), 7u);
    EXPECT_EQ(ParseClashConfig(BuiltinClashConfig("cn_whitelist"))->Rules.size(), 14u);
    EXPECT_EQ(BuiltinClashConfig("global"), "");
}

}  // namespace
}  // namespace tavro::rules
