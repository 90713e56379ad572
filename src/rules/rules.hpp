// The process-wide rule set in force and the operations every component uses: Match for each
// DNS query and new flow, and the learning operations for the answers of DNS queries.
//
// The set in force is swapped as a whole (atomic shared pointer), so a match never waits for a
// reload or a learning write: it holds its own reference to the set it started with.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_set.hpp"
#include "rules/target.hpp"

namespace tavro::rules {

// Makes sure the rule system is initialised (loads the configured set on first use).
void EnsureInitialized();

Target Match(std::string_view text);
void AddDirectIp(const std::vector<std::string>& addresses);
void AddProxyIp(const std::vector<std::string>& addresses);
void AddDirectDomain(const std::vector<std::string>& names);
void AddProxyDomain(const std::vector<std::string>& names);
// Withdraw addresses learned by the two adders above; an address not learned is ignored.
void ForgetDirectIp(const std::vector<std::string>& addresses);
void ForgetProxyIp(const std::vector<std::string>& addresses);

// Why a text gets its target, computed by the same walk as Match.
struct Explanation {
    std::string query;    // lower-cased
    Target target = Target::Proxy;
    std::string ruleKind;        // RuleType of the deciding rule; empty when the fallback decided
    std::string section;         // its section name; empty when the fallback decided
    bool fallback = true;
    std::string ruleType;        // the configured rule type of the set in force
};
Explanation Explain(std::string_view text);

// The set in force (never null after EnsureInitialized) and its replacement.
std::shared_ptr<RuleSet> CurrentRuleSet();
void InstallRuleSet(std::shared_ptr<RuleSet> set);

}  // namespace tavro::rules
