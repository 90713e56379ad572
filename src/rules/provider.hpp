// Rule-provider conversion: a rule-provider configuration (YAML with "rules" and
// "rule-providers") plus the provider lists it names become a rule-set text.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavro::rules {

struct RuleProvider {
    std::string Type;
    std::string Behavior;
    std::string URL;
    std::string Path;
    long long Interval = 0;
    std::vector<std::string> Rules;
};

struct ClashConfig {
    std::vector<std::string> Rules;
    std::map<std::string, RuleProvider> RuleProviders;
};

Result<ClashConfig> ParseClashConfig(std::string_view yamlText);
Result<std::string> ConvertClashRules(std::string_view yamlText);

Result<std::vector<std::string>> readProviderRules(const std::string& type, const std::string& behavior,
                                                   const std::string& url, const std::string& path,
                                                   long long interval, const std::vector<std::string>& inlineRules);
Result<void> downloadRuleFile(const std::string& url, const std::string& path, int attempts);

// The built-in configuration of "cn_blacklist" or "cn_whitelist" (empty for other types), with
// the provider locations under the TAVRO_RULE_PROVIDER_BASE setting.
std::string BuiltinClashConfig(std::string_view ruleType);

// Unit of the waits between download attempts (1 and 2 units); tests shorten it.
void SetDownloadRetryUnit(std::chrono::milliseconds unit);

}  // namespace tavro::rules
