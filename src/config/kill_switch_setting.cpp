#include "config/kill_switch_setting.hpp"

#include "config/store.hpp"

namespace tavro::config {

// Stored as the JSON literal true or false.
bool KillSwitchEnabled() {
    auto v = DataGet<json>(kKillSwitchKey);
    return v && v->is_boolean() && v->get<bool>();
}

Result<> SetKillSwitchEnabled(bool enabled) { return DataSet(kKillSwitchKey, json(enabled)); }

}  // namespace tavro::config
