// The rules' default environment is the service's own store, configuration and directory.
#include <gtest/gtest.h>

#include "../config/temp_store.hpp"
#include "config/config.hpp"
#include "rules/environment.hpp"
#include "rules/rule_store.hpp"
#include "rules/rules.hpp"

namespace tavro::rules {
namespace {

// The current rule set is reached through free functions, so it outlives a single test. The
// fixture keeps the one it found in previous_ and puts it back, so that later tests don't match
// against rules loaded here.
class RulesOnServiceStore : public testing::TempStoreTest {
protected:
    void SetUp() override {
        TempStoreTest::SetUp();
        // Only startUpdater is given, so the other members keep their defaults, and those defaults
        // are what this test examines.
        SetEnvironment(Environment{.startUpdater = false});
        previous_ = CurrentRuleSet();
    }
    void TearDown() override {
        // Put back before the base class tears down, in the reverse order of SetUp.
        InstallRuleSet(previous_);
        TempStoreTest::TearDown();
    }
    std::shared_ptr<RuleSet> previous_;
};

TEST_F(RulesOnServiceStore, CachesTimesDirectoryAndConfiguredTypeComeFromTheService) {
    Environment env = CurrentEnvironment();
    EXPECT_EQ(env.storageDir(), dir_);
    EXPECT_EQ(env.proxyRule(), "cn_whitelist");  // the configuration's default

    ASSERT_TRUE(storeCompressedRule("cn_whitelist", "[name=a, rule=DOMAIN, target=REJECT]\n.ads.test\n"));
    auto now = Clock::now();
    ASSERT_TRUE(env.store->SetTime(std::string(kRuleLastUpdate), now));
    auto back = env.store->GetTime(std::string(kRuleLastUpdate));
    ASSERT_TRUE(back);
    // The cast truncates towards zero, so a difference below one microsecond passes; a store that
    // kept only milliseconds would normally fail.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(*back - now).count(), 0);

    ASSERT_TRUE(reloadRuleSet());
    EXPECT_EQ(Match("x.ads.test"), Target::Reject);
    EXPECT_EQ(CurrentRuleSet()->Config()->Name, "cn_whitelist");
}

}  // namespace
}  // namespace tavro::rules
