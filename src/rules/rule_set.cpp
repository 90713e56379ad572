#include "rules/rule_set.hpp"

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
        if (i < inside.size() && inside[i] == '=' && i + 1 < inside.size() && inside[i + 1] != ',' &&
            inside[i + 1] != ']') {
            std::size_t end = inside.find_first_of(",]", i + 1);
            if (end == std::string_view::npos) end = inside.size();
            value = std::string(TrimSpace(inside.substr(i + 1, end - i - 1)));
            i = end;
        }
        attrs.insert_or_assign(std::string(key), std::move(value));
    }
    return attrs;
}

}  // namespace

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
    auto directDomain = std::make_unique<DomainRule>(Target::Direct, std::string(kLearnedDirect), learnedDomains_, 0);
    auto proxyIp = std::make_unique<IpRule>(Target::Proxy, std::string(kLearnedProxy));
    auto proxyDomain = std::make_unique<DomainRule>(Target::Proxy, std::string(kLearnedProxy), learnedDomains_, 1);
    directIp_ = directIp.get();
    directDomain_ = directDomain.get();
    proxyIp_ = proxyIp.get();
    proxyDomain_ = proxyDomain.get();
    rules_.push_back(std::move(directIp));
    rules_.push_back(std::move(directDomain));
    rules_.push_back(std::move(proxyIp));
    rules_.push_back(std::move(proxyDomain));
}

MatchDecision RuleSet::Decide(std::string_view text) const {
    if (text.empty()) {
        Target t = GetFallbackTarget();
        log::Debug("[rule] (empty) -> {} ({})", TargetText(t), displayName(config_));
        return {t, nullptr};
    }
    // Names are short; a reused per-thread buffer keeps the common path free of allocation.
    thread_local std::string lowered;
    LowerInto(text, lowered);
    Query q(lowered);
    MatchDecision d{GetFallbackTarget(), nullptr};
    for (const auto& r : rules_) {
        if (r->Match(q)) {
            d = {r->GetTarget(), r.get()};
            break;
        }
    }
    log::Debug("[rule] {} -> {} ({})", lowered, TargetText(d.target), displayName(config_));
    return d;
}

void RuleSet::AddRule(std::unique_ptr<Rule> rule) { rules_.push_back(std::move(rule)); }

void RuleSet::AddDirectDomain(const std::vector<std::string>& names) {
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

std::unique_ptr<DomainRule> RuleSet::NewDomainRule(Target target, std::string section) {
    if (textDomainRules_ >= DomainIndex::kMaxRules) return std::make_unique<DomainRule>(target, std::move(section));
    return std::make_unique<DomainRule>(target, std::move(section), textDomains_, textDomainRules_++);
}

std::size_t RuleSet::MemoryBytes() const {
    std::size_t n = rules_.capacity() * sizeof(void*) + learnedDomains_->MemoryBytes() + textDomains_->MemoryBytes();
    for (const auto& r : rules_) n += r->MemoryBytes() + sizeof(*r);
    return n;
}

void RuleSet::Compact() {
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
    if (name == attrs.end() || rule == attrs.end() || target == attrs.end()) return;
    current_ = nullptr;
    if (auto d = attrs.find("disable"); d != attrs.end()) {
        std::string v = lower(d->second);
        if (v != "false" && v != "0" && v != "f" && v != "no") return;
    }
    Target t = ParseTarget(target->second);
    std::unique_ptr<Rule> r;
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
    if (in.bad()) log::Debug("读取规则文件失败: {}，使用已解析的规则", "stream error");
    set->Compact();
    return set;
}

}  // namespace tavro::rules
