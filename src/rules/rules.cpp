/*
 * Holds the process-wide rule set in one atomic shared pointer and forwards matching and learning
 * to it. These calls go through ready, which initialises the rule system on first use and returns
 * a counted reference. A reload can therefore install another set while a caller is still using
 * the old one.
 */
#include "rules/rules.hpp"

#include <atomic>

namespace tavro::rules {
namespace {

std::atomic<std::shared_ptr<RuleSet>>& current() {
    static std::atomic<std::shared_ptr<RuleSet>> set;
    return set;
}

std::shared_ptr<RuleSet> ready() {
    EnsureInitialized();
    auto s = current().load(std::memory_order_acquire);
    if (!s) {
        // Only reachable if initialisation could not install anything: answer with an empty
        // set (PROXY fallback) rather than crash the data path.
        auto empty = std::make_shared<RuleSet>();
        std::shared_ptr<RuleSet> expected;
        // Installs the empty set only if the pointer is still null; a set installed meanwhile wins
        // and is picked up by the load below.
        current().compare_exchange_strong(expected, empty);
        s = current().load(std::memory_order_acquire);
    }
    return s;
}

}  // namespace

std::shared_ptr<RuleSet> CurrentRuleSet() { return current().load(std::memory_order_acquire); }

// Only swaps the pointer: nothing learned by the previous set is carried over here.
void InstallRuleSet(std::shared_ptr<RuleSet> set) { current().store(std::move(set), std::memory_order_release); }

Target Match(std::string_view text) { return ready()->Match(text); }

void AddDirectIp(const std::vector<std::string>& addresses) { ready()->AddDirectIP(addresses); }
void AddProxyIp(const std::vector<std::string>& addresses) { ready()->AddProxyIP(addresses); }
void ForgetDirectIp(const std::vector<std::string>& addresses) { ready()->ForgetDirectIP(addresses); }
void ForgetProxyIp(const std::vector<std::string>& addresses) { ready()->ForgetProxyIP(addresses); }
void AddDirectDomain(const std::vector<std::string>& names) { ready()->AddDirectDomain(names); }
void AddProxyDomain(const std::vector<std::string>& names) { ready()->AddProxyDomain(names); }

Explanation Explain(std::string_view text) {
    // Held to the end of the function, because d.rule points into this set.
    auto set = ready();
    Explanation e;
    LowerInto(text, e.query);
    MatchDecision d = set->Decide(text);
    e.target = d.target;
    if (d.rule != nullptr) {
        e.fallback = false;
        e.ruleKind = std::string(d.rule->Type());
        e.section = d.rule->Section();
    }
    if (set->Config()) e.ruleType = set->Config()->Name;
    return e;
}

}  // namespace tavro::rules
