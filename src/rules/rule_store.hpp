// The rule store: one gzip-compressed rule-set text per rule type in the key-value store, the
// set in force built from the configured type's cache, the update of all caches (at start-up,
// daily and on request) and the coordination of an update with a reload.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "rules/environment.hpp"
#include "rules/rule_set.hpp"
#include "rules/rule_types.hpp"

namespace tavro::rules {

inline constexpr std::string_view kRuleLastUpdate = "rule_last_update";
inline constexpr std::string_view kRuleLastDailyUpdate = "rule_last_daily_update";
std::string RuleCacheKey(std::string_view type);  // "rule_cache_<type>"

// The built-in text stored for "global" and for a type whose conversion failed.
std::string_view FallbackRuleText();

// The fixed table of rule types, keyed by name. Built on each call so the provider locations
// follow the current setting.
std::map<std::string, RuleConfig> RuleTypes();

// The real reload behind rules::ReloadRuleSet() (rule_types.hpp), which reaches it through a
// hook that EnsureInitialized installs, so configuration actions can be tested without it.
Result<void> reloadRuleSet();
Result<void> UpdateRules();
void EnsureRuleUpdateStarted();
bool shouldDailyUpdate();
Result<void> updateSingleRule(const std::string& type, const RuleConfig& entry);
Result<void> storeCompressedRule(const std::string& type, std::string_view text);
Result<std::unique_ptr<RuleSet>> loadCachedRules(const std::string& type);
std::unique_ptr<RuleSet> createDefaultRuleSet(const std::string& type);
// One tick of the daily updater at local time `now`.
void dailyTick(Clock::time_point now);

// Stops the daily updater and waits for it (service shutdown).
void StopRuleUpdater();
// Tests: stop the updater and forget the initialisation, so the next call starts afresh.
void ResetRuleSystemForTest();

}  // namespace tavro::rules
