// A rule set of a test's (or a harness's) own in force: the rule system gets a store that never
// downloads and no updater, then the given set replaces whatever it loaded.
#pragma once

#include <memory>
#include <string>

#include "rules/environment.hpp"
#include "rules/rule_set.hpp"
#include "rules/rule_store.hpp"
#include "rules/rules.hpp"

namespace tavro::testing {

// Returns the set that was in force before.
inline std::shared_ptr<rules::RuleSet> InstallOwnRules(std::shared_ptr<rules::RuleSet> set) {
    rules::Environment env;
    env.store = std::make_shared<rules::MemoryStore>();
    env.proxyRule = [] { return std::string("global"); };
    env.storageDir = [] { return std::string(); };
    env.startUpdater = false;
    rules::SetEnvironment(env);
    rules::ResetRuleSystemForTest();
    rules::EnsureInitialized();
    auto previous = rules::CurrentRuleSet();
    rules::InstallRuleSet(std::move(set));
    return previous;
}

}  // namespace tavro::testing
