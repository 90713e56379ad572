// The service configuration record, kept in the store under "tunnel-config". The store is the
// only copy: every read decodes a fresh record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/tunnel_records.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::config {

inline constexpr std::string_view kConfigKey = "tunnel-config";
inline constexpr std::int64_t kConfigVersion = 4;

struct Socks5Config {
    std::string ListenAt;  // "listen_at"
};

struct Q9Config {
    std::optional<SimpleTunnel> ActiveTunnel;  // "active_tunnel", null when none
};

struct FilterConfig {
    bool Enabled = false;                  // "enabled"
    std::vector<std::string> AllowedMacs;  // "allowed_macs", always encoded as an array
    std::string DefaultAction;             // "default_action"
};

// Zero-valued on construction, like a freshly decoded record; DefaultConfig() gives defaults.
struct Config {
    std::int64_t Version = 0;  // "version"
    Socks5Config Socks5;       // "socks5"
    Q9Config Q9;               // "q9"
    std::string ProxyRule;     // "proxy_rule"
    FilterConfig Filter;       // "filter"

    ojson ToJson() const;
    // Missing or null members stay empty; a member of the wrong JSON type fails.
    static Result<Config> FromJson(const json& j);
};

Config DefaultConfig();

// Never fails: a missing or unreadable record is replaced by the defaults (and they are stored);
// a record older than version 4 loses its active tunnel and is stored as version 4.
Config GetConfig();

// Read-modify-write of the record in one store transaction: `change` sees the record as
// GetConfig would return it; the result is stored with version 4. Returns the stored record.
Result<Config> UpdateConfig(const std::function<void(Config&)>& change);

// Replaces the stored record (version forced to 4).
Result<> SaveConfig(Config c);

}  // namespace tavro::config
