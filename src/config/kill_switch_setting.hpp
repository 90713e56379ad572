// Whether the user wants the kill switch while the VPN is on. A preference of its own in the
// key-value store, beside the configuration record rather than inside it, so the record's shape
// stays what every client expects.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tavro::config {

inline constexpr std::string_view kKillSwitchKey = "kill_switch_enabled";

// False when never set or unreadable: the block is opt-in.
bool KillSwitchEnabled();
Result<> SetKillSwitchEnabled(bool enabled);

}  // namespace tavro::config
