// Rule targets: where a flow or name is sent.
#pragma once

#include <string_view>

namespace tavro::rules {

enum class Target : unsigned char { Direct, Proxy, Reject };

inline constexpr std::string_view TargetText(Target t) {
    switch (t) {
        case Target::Direct: return "DIRECT";
        case Target::Reject: return "REJECT";
        case Target::Proxy: break;
    }
    return "PROXY";
}

// Case-insensitive; anything that is not DIRECT or REJECT (also empty or misspelt) is PROXY,
// because an unknown target must never silently bypass the tunnel.
Target ParseTarget(std::string_view text);

}  // namespace tavro::rules
