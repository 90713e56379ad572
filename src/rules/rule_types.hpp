// The fixed rule-type table and the reload hook that the configuration actions use. The rule
// store replaces the hook with its real ReloadRuleSet when it starts.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace tavro::rules {

struct RuleTypeInfo {
    std::string_view Name;         // "name"
    std::string_view DisplayName;  // "display_name"
};

inline constexpr std::array<RuleTypeInfo, 3> kRuleTypes = {{
    {"global", "全局"},
    {"cn_blacklist", "智能"},
    {"cn_whitelist", "轻量"},
}};

inline bool IsRuleType(std::string_view name) {
    for (const auto& t : kRuleTypes) {
        if (t.Name == name) return true;
    }
    return false;
}

// Rebuilds the rule set in force from the configured type. No-op until the rule store is wired.
inline std::function<Result<>()>& ReloadRuleSetHook() {
    static std::function<Result<>()> hook = [] { return Result<>{}; };
    return hook;
}

inline Result<> ReloadRuleSet() {
    auto& hook = ReloadRuleSetHook();
    return hook ? hook() : Result<>{};
}

}  // namespace tavro::rules
