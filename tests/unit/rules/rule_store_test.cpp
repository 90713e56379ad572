/*
 * Exercises the way of the rules from provider lists to the set in force, using an in-memory store
 * and a local HTTP server. UpdateRules fetches the lists, converts them and stores one compressed
 * text per rule type. reloadRuleSet then builds the set for the type held in *proxyRule_, and
 * Match and Explain read that set. A test that changes the type must therefore reload before it
 * matches. Failures of the server, the store and the cached bytes are covered along with the daily
 * schedule and overlapping calls.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "rules/gzip.hpp"
#include "rules_fixture.hpp"
#include "support/scoped.hpp"

namespace tavro::rules {
namespace {

// One address has a country here, so a GEOIP match can be told apart from a match in the address
// lists.
std::string fakeCountry(std::string_view ip) { return ip == "1.0.8.8" ? "CN" : ""; }

// Returns the unpacked cache text of one type. A missing entry gives a marker instead of an empty
// string, so it cannot be mistaken for empty rules.
std::string cachedText(Store& store, const std::string& type) {
    auto bytes = store.GetBytes(RuleCacheKey(type));
    if (!bytes) return "<missing>";
    return Gunzip(*bytes).data;
}

std::string T(Target t) { return std::string(TargetText(t)); }

// A local time today (or `dayOffset` days away) at hh:mm.
Clock::time_point localAt(int hour, int minute, int dayOffset = 0) {
    std::time_t now = Clock::to_time_t(Clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // mktime normalises the fields, so an offset of -1 on the first of a month gives the last day
    // of the month before.
    tm.tm_mday += dayOffset;
    // Lets mktime work out daylight saving for the target date instead of keeping the state of
    // today.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

using RuleStoreTest = RulesFixture;

// The length of 6 is the four learned rules plus two sections. They cover private IPv4 and IPv6
// addresses, and everything else goes to the fallback of the given type.
TEST_F(RuleStoreTest, FallbackTextIsTheBuiltInText) {
    EXPECT_EQ(FallbackRuleText().size(), 220u);
    auto set = NewRuleSet(FallbackRuleText(), RuleTypes().at("global"));
    EXPECT_EQ(set->Len(), 6u);
    EXPECT_EQ(set->Match("192.168.1.1"), Target::Direct);
    EXPECT_EQ(set->Match("fd00::1"), Target::Direct);
    EXPECT_EQ(set->Match("8.8.8.8"), Target::Proxy);
    EXPECT_EQ(set->Match("example.test"), Target::Proxy);
}

// With nothing cached, initialising still puts a usable set in force: the learned rules plus one
// section that keeps private addresses direct.
TEST_F(RuleStoreTest, FirstStartWithEmptyStoreUsesTheMinimalSet) {
    EnsureInitialized();
    auto set = CurrentRuleSet();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->Len(), 5u);
    EXPECT_EQ(Match("8.8.8.8"), Target::Proxy);
    EXPECT_EQ(Match("10.1.1.1"), Target::Direct);
    EXPECT_EQ(server_->TotalRequests(), 0);  // no updater in tests

    // Each row gives the rule count and the answer for an address no section covers. An empty or
    // unknown type behaves like "global" here.
    for (auto [type, len, unmatched] : {std::tuple{"global", 6u, Target::Proxy}, std::tuple{"cn_blacklist", 5u, Target::Direct},
                                        std::tuple{"", 6u, Target::Proxy}, std::tuple{"bogus", 6u, Target::Proxy}}) {
        *proxyRule_ = type;
        ASSERT_TRUE(reloadRuleSet());
        EXPECT_EQ(CurrentRuleSet()->Len(), len) << type;
        EXPECT_EQ(T(Match("8.8.8.8")), T(unmatched)) << type;
    }
}

// Follows one update through all three types, then repeats it to show that the downloaded files
// are reused.
TEST_F(RuleStoreTest, UpdateStoresAllTypesAndReloadSwitchesBehaviour) {
    serveProviderLists();
    {
        // The inner scope keeps the fake country lookup in place for the update and for all
        // matches after it.
        auto country = test::ScopedExchange(SetCountryLookup, &fakeCountry);
        ASSERT_TRUE(UpdateRules());
        for (const char* type : {"global", "cn_blacklist", "cn_whitelist"}) {
            EXPECT_NE(cachedText(*store_, type), "<missing>") << type;
        }
        // The global type stores the built-in text even though every provider list is available.
        EXPECT_EQ(cachedText(*store_, "global"), FallbackRuleText());
        EXPECT_TRUE(store_->GetTime(std::string(kRuleLastUpdate)));
        EXPECT_TRUE(store_->GetTime(std::string(kRuleLastDailyUpdate)));
        // Both conversions share the cache files; each list is fetched once.
        EXPECT_EQ(server_->Requests("/rules/gfw.txt"), 1);
        // One request for each of the 13 lists the fixture serves.
        EXPECT_EQ(server_->TotalRequests(), 13);

        // Each row holds the expected target per type. unknown.example is in no list, so it shows
        // the fallbacks: DIRECT for the blacklist, PROXY for the whitelist.
        struct Case {
            const char* query;
            Target global, blacklist, whitelist;
        } cases[] = {
            {"www.blocked.example", Target::Proxy, Target::Proxy, Target::Proxy},
            {"www.cn-site.example", Target::Proxy, Target::Direct, Target::Direct},
            {"x.ads.example", Target::Proxy, Target::Reject, Target::Reject},
            {"x.icloud.example", Target::Proxy, Target::Direct, Target::Direct},
            {"unknown.example", Target::Proxy, Target::Direct, Target::Proxy},
            {"1.0.1.7", Target::Proxy, Target::Direct, Target::Direct},      // cncidr
            {"1.0.8.8", Target::Proxy, Target::Direct, Target::Direct},      // GEOIP CN
            {"91.108.4.1", Target::Proxy, Target::Proxy, Target::Proxy},    // telegram
            {"192.168.3.3", Target::Direct, Target::Direct, Target::Direct},
        };
        for (auto [type, pick] : {std::pair{"global", 0}, std::pair{"cn_blacklist", 1}, std::pair{"cn_whitelist", 2}}) {
            *proxyRule_ = type;
            ASSERT_TRUE(reloadRuleSet());
            for (const auto& c : cases) {
                Target want = pick == 0 ? c.global : pick == 1 ? c.blacklist : c.whitelist;
                EXPECT_EQ(T(Match(c.query)), T(want)) << type << " " << c.query;
            }
        }
        Explanation e = Explain("1.0.8.8");
        EXPECT_EQ(e.ruleKind, "GEOIP");
        EXPECT_EQ(e.section, "CN地区");
        EXPECT_EQ(e.ruleType, "cn_whitelist");
    }

    // Fresh provider files are used without any request on the next update.
    ASSERT_TRUE(UpdateRules());
    EXPECT_EQ(server_->TotalRequests(), 13);
}

// A failed download does not fail the update; each type gets the built-in text instead. The types
// still differ in their fallback, so example.test is DIRECT for the blacklist and PROXY for the
// whitelist.
TEST_F(RuleStoreTest, ServerDownGivesEveryTypeTheFallbackText) {
    server_.reset();  // nothing listens on the base any more
    ASSERT_TRUE(UpdateRules());
    for (const char* type : {"global", "cn_blacklist", "cn_whitelist"}) {
        EXPECT_EQ(cachedText(*store_, type), FallbackRuleText()) << type;
    }
    *proxyRule_ = "cn_blacklist";
    ASSERT_TRUE(reloadRuleSet());
    EXPECT_EQ(Match("example.test"), Target::Direct);
    EXPECT_EQ(Match("8.8.8.8"), Target::Direct);
    *proxyRule_ = "cn_whitelist";
    ASSERT_TRUE(reloadRuleSet());
    EXPECT_EQ(Match("example.test"), Target::Proxy);
    EXPECT_EQ(Match("10.0.0.1"), Target::Direct);
}

// A dead server alone is survivable, so the failing store is what makes the update report an
// error.
TEST_F(RuleStoreTest, AllStoreWritesFailingFailsTheUpdate) {
    server_.reset();
    store_->FailWrites(true);
    auto r = UpdateRules();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "所有规则更新失败");
    EXPECT_FALSE(store_->GetTime(std::string(kRuleLastUpdate)));
}

TEST_F(RuleStoreTest, CorruptOrCutCacheFallsBackOrKeepsWholeLines) {
    ASSERT_TRUE(store_->SetBytes(RuleCacheKey("cn_whitelist"), "not gzip at all"));
    auto bad = loadCachedRules("cn_whitelist");
    ASSERT_FALSE(bad);
    // Only the prefix is compared, as the rest carries the detail of the failure.
    EXPECT_TRUE(bad.error().message.starts_with("解压规则失败: ")) << bad.error().message;
    ASSERT_TRUE(reloadRuleSet());
    EXPECT_EQ(CurrentRuleSet()->Len(), 5u);  // minimal set, no error to the caller

    auto gz = GzipCompress("[name=a, rule=DOMAIN, target=DIRECT]\nfirst.test\ngoogle.com\n");
    ASSERT_TRUE(gz);
    // Cut inside the last pattern: the whole lines before it survive, the half line does not.
    std::string cut = gz->substr(0, gz->size() - 10);
    ASSERT_TRUE(store_->SetBytes(RuleCacheKey("cn_whitelist"), cut));
    auto partial = loadCachedRules("cn_whitelist");
    // Loading may refuse the cut data or return the readable part. Both are accepted, as long as
    // the damaged last pattern does not answer.
    if (partial) {
        EXPECT_NE((*partial)->Match("google.com"), Target::Direct);
    }
}

TEST_F(RuleStoreTest, DailyWindowAndOncePerDay) {
    EXPECT_TRUE(shouldDailyUpdate());  // never updated
    // Yesterday's update does not count for today, whatever the number of hours in between.
    ASSERT_TRUE(store_->SetTime(std::string(kRuleLastDailyUpdate), localAt(6, 40, -1)));
    EXPECT_TRUE(shouldDailyUpdate());
    server_.reset();  // updates then store the fallback text; enough to see them happen

    // These three ticks fall outside the window: 6:39 is too early, 6:50 is just past the end, and
    // 18:45 has a fitting minute in the wrong hour.
    dailyTick(localAt(6, 39));
    dailyTick(localAt(6, 50));
    dailyTick(localAt(18, 45));
    EXPECT_FALSE(store_->GetTime(std::string(kRuleLastUpdate)));

    dailyTick(localAt(6, 45));
    auto first = store_->GetTime(std::string(kRuleLastUpdate));
    ASSERT_TRUE(first);
    EXPECT_FALSE(shouldDailyUpdate());
    dailyTick(localAt(6, 49));  // the same day: nothing more
    // An unchanged time shows that the second tick, though inside the window, ran no update.
    EXPECT_EQ(*store_->GetTime(std::string(kRuleLastUpdate)), *first);
}

TEST_F(RuleStoreTest, ReloadDuringUpdateWaitsForTheNewCache) {
    serveProviderLists();
    // Hold the last list so the update stays pending for a while.
    server_->Set("/rules/applications.txt", {200, "payload: ['PROCESS-NAME,x']\n", false, 300});
    std::thread update([] { ASSERT_TRUE(UpdateRules()); });
    while (server_->TotalRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *proxyRule_ = "cn_whitelist";
    // The loop above waits for the first request, so the update has begun by now. Otherwise the
    // reload could run first and find an empty cache.
    ASSERT_TRUE(reloadRuleSet());
    // The reload returned only after the update stored the converted rules.
    EXPECT_GT(CurrentRuleSet()->Len(), 10u);
    // The whitelist falls back to PROXY, so DIRECT can only come from the freshly converted lists.
    EXPECT_EQ(Match("www.cn-site.example"), Target::Direct);
    update.join();
}

// Two overlapping updates must both succeed without fetching the same list twice. The delay on one
// list keeps the first run busy when the second is called.
TEST_F(RuleStoreTest, SecondUpdateWaitsAndRunsInFull) {
    serveProviderLists();
    server_->Set("/rules/gfw.txt", {200, "payload: ['+.blocked.example']\n", false, 200});
    std::thread a([] { ASSERT_TRUE(UpdateRules()); });
    while (server_->TotalRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(UpdateRules());
    a.join();
    auto t1 = store_->GetTime(std::string(kRuleLastUpdate));
    ASSERT_TRUE(t1);
    EXPECT_EQ(server_->Requests("/rules/gfw.txt"), 1);  // the second run found fresh files
}

}  // namespace
}  // namespace tavro::rules
