/*
 * Decides which target a name or address goes to by asking an ordered list of rules, and builds
 * that list from text. The constructor puts the learned rules first; the parser then turns headers
 * into rules and the lines below them into patterns. As each rule is added, plan() files it by the
 * kind of query it can match. Decide() walks only the list for its query, where the first match
 * wins and no match leaves the fallback target. Adding rules takes no lock, so it has to be
 * finished before other threads call Decide().
 */
#include "rules/rule_set.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <sstream>

#include "core/log.hpp"
#include "core/strings.hpp"

namespace tavro::rules {
namespace {

std::string lower(std::string_view s) {
    std::string out;
    LowerInto(s, out);
    return out;
}

std::string_view displayName(const std::optional<RuleConfig>& c) {
    return c ? std::string_view(c->DisplayName) : std::string_view("unknown");
}

// Every occurrence of (name|rule|target|disable)(?:=([^,\]]+))? in the header's inside, left to
// right; the last occurrence of a key wins. Keys are found anywhere, also inside longer words.
std::map<std::string, std::string, std::less<>> headerAttributes(std::string_view inside) {
    static constexpr std::string_view kKeys[] = {"name", "rule", "target", "disable"};
    std::map<std::string, std::string, std::less<>> attrs;
    std::size_t i = 0;
    while (i < inside.size()) {
        std::string_view key;
        for (auto k : kKeys) {
            // No key is a prefix of another, so the order of the keys does not matter.
            if (inside.substr(i, k.size()) == k) {
                key = k;
                break;
            }
        }
        if (key.empty()) {
            ++i;
            continue;
        }
        i += key.size();
        std::string value;
        // A key without "=" or with nothing after it is still recorded, with an empty value;
        // header() relies on this for a bare "disable".
        if (i < inside.size() && inside[i] == '=' && i + 1 < inside.size() &&
            inside[i + 1] != ',' && inside[i + 1] != ']') {
            std::size_t end = inside.find_first_of(",]", i + 1);
            if (end == std::string_view::npos) end = inside.size();
            value = std::string(TrimSpace(inside.substr(i + 1, end - i - 1)));
            // Resuming after the value keeps key words inside it from being read as keys:
            // "name=rule-a,target=DIRECT" yields only name and target.
            i = end;
        }
        attrs.insert_or_assign(std::string(key), std::move(value));
    }
    return attrs;
}

}  // namespace

// Case does not matter, but surrounding spaces do: whatever is not exactly DIRECT or REJECT, the
// empty text included, becomes Proxy.
Target ParseTarget(std::string_view text) {
    std::string up(text);
    for (auto& c : up) c = (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c;
    if (up == "DIRECT") return Target::Direct;
    if (up == "REJECT") return Target::Reject;
    return Target::Proxy;
}

// ---- RuleSet ----

RuleSet::RuleSet(std::optional<RuleConfig> config) : config_(std::move(config)) {
    auto directIp = std::make_unique<IpRule>(Target::Direct, std::string(kLearnedDirect));
    learnedDomains_ = std::make_shared<DomainIndex>(true);
    textDomains_ = std::make_shared<DomainIndex>(false);
    auto directDomain = std::make_unique<DomainRule>(Target::Direct, std::string(kLearnedDirect),
                                                     learnedDomains_, 0);
    auto proxyIp = std::make_unique<IpRule>(Target::Proxy, std::string(kLearnedProxy));
    auto proxyDomain =
        std::make_unique<DomainRule>(Target::Proxy, std::string(kLearnedProxy), learnedDomains_, 1);
    directIp_ = directIp.get();
    directDomain_ = directDomain.get();
    proxyIp_ = proxyIp.get();
    proxyDomain_ = proxyDomain.get();
    // This order is relied on elsewhere: the two domain rules become name steps 0 and 1, matching
    // their bits in the learned index, and rules from text start at step 2. The raw pointers stay
    // valid because rules_ owns the objects for the life of the set.
    AddRule(std::move(directIp));
    AddRule(std::move(directDomain));
    AddRule(std::move(proxyIp));
    AddRule(std::move(proxyDomain));
}

// Files a rule under the queries it can match and keeps a plain pointer to it, so the rule must
// stay alive as long as the set.
void RuleSet::plan(const Rule& rule) {
    if (const auto* d = dynamic_cast<const DomainRule*>(&rule)) {
        // Counts the unbroken run of text rules whose bit n sits at name step 2 + n; Decide()
        // turns a hit bit straight into a step for these. Address rules in between do not break
        // the run, as they take no name step. A domain rule with its own index does, and later
        // rules are then asked one by one.
        if (&d->Index() == textDomains_.get() && d->Bit() == directTextSteps_ &&
            nameSteps_.size() == 2 + directTextSteps_) {
            ++directTextSteps_;
        }
        nameSteps_.push_back({d, &d->Index(), d->Bit()});
        if (std::find(nameIndexes_.begin(), nameIndexes_.end(), &d->Index()) ==
            nameIndexes_.end()) {
            nameIndexes_.push_back(&d->Index());
        }
    } else if (dynamic_cast<const IpRule*>(&rule) || dynamic_cast<const IPCIDRRule*>(&rule) ||
               dynamic_cast<const GeoIPRule*>(&rule)) {
        addressRules_.push_back(&rule);
    } else {
        // An unknown kind may match names or addresses, so it goes into both lists. What it reads
        // from the query is unknown too, so maxNameLabels() stops limiting the hashed suffixes.
        nameSteps_.push_back({&rule, nullptr, 0});
        addressRules_.push_back(&rule);
        opaqueNameRules_ = true;
    }
}

MatchDecision RuleSet::Decide(std::string_view text) const {
    if (text.empty()) {
        Target t = GetFallbackTarget();
        log::Debug("[rule] (empty) -> {} ({})", TargetText(t), displayName(config_));
        return {t, nullptr};
    }
    // The query lower-cases its own copy (on the stack for any real name).
    Query q(text, maxNameLabels());
    MatchDecision d{GetFallbackTarget(), nullptr};
    if (q.IsName()) {
        // Where the walk starts if neither index decides: the first step after the learned rules
        // and the run.
        std::size_t from = 2 + directTextSteps_;
        // Both indexes' filters are read before either answer is waited on.
        const auto [learnedProbe, textProbe] =
            directTextSteps_ != 0
                ? DomainIndex::ProbePair(*learnedDomains_, *textDomains_, q)
                : std::pair{learnedDomains_->ProbeFilters(q), DomainIndex::Probe{}};
        const std::uint32_t learnedHits = learnedDomains_->Resolve(q, learnedProbe);
        std::uint32_t learned = learnedHits & 3u;
        // The text index is asked only when no learned rule decided.
        const bool textAsked = learned == 0 && directTextSteps_ != 0;
        const std::uint32_t textHits = textAsked ? textDomains_->Resolve(q, textProbe) : 0;
        if (learned != 0) {
            // Direct comes before proxy: learned bits 0b01 and 0b11 start at step 0, 0b10 at step
            // 1. The loop below then confirms that step from the cached hits.
            from = learned & 1u ? 0 : 1;
        } else if (textAsked) {
            std::uint32_t text = textHits;
            // Bits beyond the run belong to rules that may stand behind others and must wait their
            // turn. With a run of 3, hits 0b10110 are cut to 0b110; the lowest bit is 1, so the
            // walk starts at step 3. A run of 32 needs no mask, and shifting by 32 would be
            // undefined.
            if (directTextSteps_ < 32) text &= (std::uint32_t(1) << directTextSteps_) - 1;
            if (text != 0) from = 2 + std::size_t(std::countr_zero(text));
        }
        // Most names are decided above; the hits are kept for the rules below only when some
        // are left to ask.
        if (from < nameSteps_.size()) {
            q.CacheHits(*learnedDomains_, learnedHits);
            if (textAsked) q.CacheHits(*textDomains_, textHits);
        }
        for (std::size_t i = from; i < nameSteps_.size(); ++i) {
            const NameStep& s = nameSteps_[i];
            // A step without an index is a rule of unknown kind, which has to be asked through its
            // own Match.
            if (s.index != nullptr ? ((q.CachedHits(*s.index) >> s.bit) & 1u) != 0
                                   : s.rule->Match(q)) {
                d = {s.rule->GetTarget(), s.rule};
                break;
            }
        }
    } else {
        // The text is not empty here, so a query that is not a name holds an address.
        for (const Rule* r : addressRules_) {
            if (r->Match(q)) {
                d = {r->GetTarget(), r};
                break;
            }
        }
    }
    if (log::Enabled(log::Level::Debug)) {
        log::Debug("[rule] {} -> {} ({})", q.Text(), TargetText(d.target), displayName(config_));
    }
    return d;
}

// Finds the largest label count held by an index that name steps use, so queries skip hashing
// longer suffixes. It is worked out for each query because learned names can arrive at any time.
unsigned RuleSet::maxNameLabels() const {
    if (opaqueNameRules_) return Query::kAllLabels;
    std::uint64_t labels = 0;
    for (const DomainIndex* index : nameIndexes_) labels |= index->LabelMask();
    if (labels >> 63) return Query::kAllLabels;  // 63 or more
    // The highest set bit is the answer: bits 2 and 4 give 0x14, with 59 leading zeros, so 63 - 59
    // = 4. Zero is handled apart because its 64 leading zeros would wrap the subtraction.
    return labels == 0 ? 0 : 63u - unsigned(std::countl_zero(labels));
}

void RuleSet::AddRule(std::unique_ptr<Rule> rule) {
    // Must come before the move, which leaves the pointer empty.
    plan(*rule);
    rules_.push_back(std::move(rule));
}

void RuleSet::AddDirectDomain(const std::vector<std::string>& names) {
    // Refused names are skipped without telling the caller.
    for (const auto& n : names) (void)directDomain_->AddPattern(n);
}
void RuleSet::AddProxyDomain(const std::vector<std::string>& names) {
    for (const auto& n : names) (void)proxyDomain_->AddPattern(n);
}
void RuleSet::AddDirectIP(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) directIp_->AddIP(a);
}
void RuleSet::AddProxyIP(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) proxyIp_->AddIP(a);
}

void RuleSet::ForgetDirectIP(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) directIp_->RemoveIP(a);
}
void RuleSet::ForgetProxyIP(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) proxyIp_->RemoveIP(a);
}

std::unique_ptr<DomainRule> RuleSet::NewDomainRule(Target target, std::string section) {
    // Bits are handed out in order of creation, so rules should be added in that order to stay in
    // the run plan() counts. Once the shared index has no bit left, a rule gets an index of its
    // own.
    if (textDomainRules_ >= DomainIndex::kMaxRules)
        return std::make_unique<DomainRule>(target, std::move(section));
    return std::make_unique<DomainRule>(target, std::move(section), textDomains_,
                                        textDomainRules_++);
}

std::size_t RuleSet::MemoryBytes() const {
    // The shared indexes are counted here once; rules that use them report 0 bytes.
    std::size_t n = rules_.capacity() * sizeof(void*) + learnedDomains_->MemoryBytes() +
                    textDomains_->MemoryBytes();
    for (const auto& r : rules_) n += r->MemoryBytes() + sizeof(*r);
    return n;
}

void RuleSet::Compact() {
    // Rules on the shared index leave it alone when compacted, so it is done here.
    textDomains_->Compact();
    for (auto& r : rules_) {
        if (auto* d = dynamic_cast<DomainRule*>(r.get())) d->Compact();
        if (auto* c = dynamic_cast<IPCIDRRule*>(r.get())) c->Compact();
    }
}

// ---- text format ----

void RuleSetParser::header(std::string_view inside) {
    auto attrs = headerAttributes(inside);
    auto name = attrs.find("name"), rule = attrs.find("rule"), target = attrs.find("target");
    // An incomplete header returns before current_ is cleared, so the lines below it still go to
    // the previous rule.
    if (name == attrs.end() || rule == attrs.end() || target == attrs.end()) return;
    // Cleared before the checks below, so patterns under a disabled header or an unknown rule type
    // are dropped, not added to the rule before.
    current_ = nullptr;
    if (auto d = attrs.find("disable"); d != attrs.end()) {
        std::string v = lower(d->second);
        // Any other value disables the rule, even an empty one: "disable" and "disable=1" skip it,
        // "disable=No" keeps it.
        if (v != "false" && v != "0" && v != "f" && v != "no") return;
    }
    Target t = ParseTarget(target->second);
    std::unique_ptr<Rule> r;
    // Rule types are compared with their case, unlike targets: "domain" creates no rule.
    if (rule->second == kTypeDomain) {
        r = set_.NewDomainRule(t, name->second);
    } else if (rule->second == kTypeIpCidr) {
        r = std::make_unique<IPCIDRRule>(t, name->second);
    } else if (rule->second == kTypeGeoIp) {
        r = std::make_unique<GeoIPRule>(t, name->second);
    } else {
        return;
    }
    current_ = r.get();
    set_.AddRule(std::move(r));
}

void RuleSetParser::Line(std::string_view line) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = TrimSpace(line);
    if (line.empty()) return;
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
        std::string_view inside = line.substr(1, line.size() - 2);
        // A line with another "]" inside, such as "[a]b]", is not a header and is handled as a
        // pattern.
        if (inside.find(']') == std::string_view::npos) {
            header(inside);
            return;
        }
    }
    if (current_ == nullptr) return;
    // Refused patterns are dropped: one bad line must not cost the rest of the list.
    if (auto* d = dynamic_cast<DomainRule*>(current_)) {
        (void)d->AddPattern(line);
    } else if (auto* c = dynamic_cast<IPCIDRRule*>(current_)) {
        (void)c->AddPattern(line);
    } else if (auto* g = dynamic_cast<GeoIPRule*>(current_)) {
        (void)g->AddPattern(line);
    }
}

std::unique_ptr<RuleSet> NewRuleSet(std::string_view text, std::optional<RuleConfig> config) {
    auto set = std::make_unique<RuleSet>(std::move(config));
    RuleSetParser parser(*set);
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a newline nl is npos, and substr then takes the whole rest, so an unterminated
        // last line still counts.
        parser.Line(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    set->Compact();
    return set;
}

std::unique_ptr<RuleSet> NewRuleSet(std::istream& in, std::optional<RuleConfig> config) {
    auto set = std::make_unique<RuleSet>(std::move(config));
    RuleSetParser parser(*set);
    std::string line;
    while (std::getline(in, line)) {
        parser.Line(line);
    }
    // A stream that fails midway still gives a usable set from the lines read so far; the caller
    // sees no error.
    if (in.bad()) log::Debug("读取规则文件失败: {}，使用已解析的规则", "stream error");
    set->Compact();
    return set;
}

}  // namespace tavro::rules
