// Fuzz entry for the rule-set text parser: any bytes must parse without fault, and every
// pattern line of the input, asked back as a query, must get an answer without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rules/rule_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto set = tavro::rules::NewRuleSet(text, std::nullopt);
    std::size_t asked = 0;
    while (!text.empty() && asked < 64) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        (void)set->Match(line);
        if (!line.empty() && line.front() == '.') (void)set->Match(line.substr(1));
        ++asked;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    set->AddDirectDomain({std::string(reinterpret_cast<const char*>(data), size)});
    (void)set->Match(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
