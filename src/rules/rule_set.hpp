// A rule set: the four learned rules, then the rules of a rule-set text in text order, and a
// fallback target. The rule list is complete before the set is shared (NewRuleSet plus any
// AddRule right after it), so Match walks it without a set-level lock; only the learned rules
// change afterwards and they guard themselves.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule.hpp"
#include "rules/target.hpp"

namespace tavro::rules {

struct RuleConfig {
    std::string Name;
    std::string DisplayName;
    std::string YamlData;  // rule-provider configuration; may be empty
    Target FallbackTarget = Target::Proxy;
};

inline constexpr std::string_view kLearnedDirect = "learned-direct";
inline constexpr std::string_view kLearnedProxy = "learned-proxy";

// What decided a match: the rule (null when the fallback did) and its target.
struct MatchDecision {
    Target target = Target::Proxy;
    const Rule* rule = nullptr;
};

class RuleSet {
  public:
    explicit RuleSet(std::optional<RuleConfig> config = std::nullopt);

    Target Match(std::string_view text) const { return Decide(text).target; }
    // The same walk as Match, also reporting the deciding rule.
    MatchDecision Decide(std::string_view text) const;

    // Only before the set is shared.
    void AddRule(std::unique_ptr<Rule> rule);

    void AddDirectDomain(const std::vector<std::string>& names);
    void AddProxyDomain(const std::vector<std::string>& names);
    void AddDirectIP(const std::vector<std::string>& addresses);
    void AddProxyIP(const std::vector<std::string>& addresses);
    // Withdraws learned addresses (the DNS side bounds what it has learned).
    void ForgetDirectIP(const std::vector<std::string>& addresses);
    void ForgetProxyIP(const std::vector<std::string>& addresses);

    std::size_t Len() const { return rules_.size(); }
    Target GetFallbackTarget() const { return config_ ? config_->FallbackTarget : Target::Proxy; }
    const std::optional<RuleConfig>& Config() const { return config_; }
    const std::vector<std::unique_ptr<Rule>>& Rules() const { return rules_; }
    // Heap bytes of the rules' pattern structures (what a benchmark reports per pattern).
    std::size_t MemoryBytes() const;
    // Releases spare capacity of the text rules once parsing is done.
    void Compact();
    // A DOMAIN rule for a section of this set's text: it shares the set's domain index while
    // the index has room, so all sections cost one probe per label together. Not yet added.
    std::unique_ptr<DomainRule> NewDomainRule(Target target, std::string section);

  private:
    std::optional<RuleConfig> config_;
    std::vector<std::unique_ptr<Rule>> rules_;
    std::shared_ptr<DomainIndex> learnedDomains_;
    std::shared_ptr<DomainIndex> textDomains_;
    unsigned textDomainRules_ = 0;
    // The rules, in list order, that can answer a name query and those that can answer an
    // address query: a domain rule never matches an address and the address kinds never match
    // a name, so each query walks only its own list, and a domain rule's answer is read from
    // its index's hits without a virtual call. Rules of other kinds are in both lists.
    struct NameStep {
        const Rule* rule;
        const DomainIndex* index;  // null: ask rule->Match
        unsigned bit;
    };
    std::vector<NameStep> nameSteps_;
    std::vector<const Rule*> addressRules_;
    // Every index a name step reads: a name is hashed only up to the most labels they hold.
    std::vector<const DomainIndex*> nameIndexes_;
    // nameSteps_ starts with the two learned domain rules (bits 0 and 1 of the learned index),
    // then this many text sections holding bits 0, 1, ... of the text index: the first of
    // those that matches is found from the hit bits directly.
    unsigned directTextSteps_ = 0;
    void plan(const Rule& rule);
    // Rules of a kind the plan does not know may read any suffix of a name.
    bool opaqueNameRules_ = false;
    unsigned maxNameLabels() const;
    IpRule* directIp_;
    DomainRule* directDomain_;
    IpRule* proxyIp_;
    DomainRule* proxyDomain_;
};

// Parses the sectioned rule-set text. Never fails: what cannot be read is left out.
std::unique_ptr<RuleSet> NewRuleSet(std::string_view text, std::optional<RuleConfig> config);
// Streaming form; a read error part-way keeps what was parsed before it.
std::unique_ptr<RuleSet> NewRuleSet(std::istream& in, std::optional<RuleConfig> config);

// Incremental parser behind NewRuleSet, fed one line at a time (without its line feed).
class RuleSetParser {
  public:
    explicit RuleSetParser(RuleSet& set) : set_(set) {}
    void Line(std::string_view line);

  private:
    void header(std::string_view inside);

    RuleSet& set_;
    Rule* current_ = nullptr;  // null: no section yet, or a skipped one
};

}  // namespace tavro::rules
