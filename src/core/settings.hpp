// Every outside endpoint and secret is a setting: a built-in default that an environment
// variable of the same name overrides, so tests and offline runs can point each one at a local
// host. docs/settings.md lists them all; keep the two in step.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::settings {

struct Setting {
    std::string_view name;  // also the environment variable
    std::string_view defaultValue;
    std::string_view summary;
    bool secret = false;  // never logged
};

// All known settings, in documentation order.
std::span<const Setting> All();

// The environment's non-empty value, else the built-in default. Unknown names are a programming
// error and yield the empty text.
std::string Get(std::string_view name);
// Comma-separated list value with blanks trimmed and empty items dropped.
std::vector<std::string> GetList(std::string_view name);
// Integer value; the default when the text is not a whole number in range.
long long GetInt(std::string_view name);

// Names used by code, so a typo is a compile error rather than a silent default.
inline constexpr std::string_view kSentryDsn = "TAVRO_SENTRY_DSN";
inline constexpr std::string_view kRouterModeFile = "TAVRO_ROUTER_MODE_FILE";
inline constexpr std::string_view kControlPort = "TAVRO_CONTROL_PORT";
inline constexpr std::string_view kRegistryUrls = "TAVRO_REGISTRY_URLS";
inline constexpr std::string_view kEntryDefault = "TAVRO_ENTRY_DEFAULT";
inline constexpr std::string_view kEntryPassphrase = "TAVRO_ENTRY_PASSPHRASE";
inline constexpr std::string_view kEntryCaCert = "TAVRO_ENTRY_CA_CERT";
inline constexpr std::string_view kRuleProviderBase = "TAVRO_RULE_PROVIDER_BASE";
inline constexpr std::string_view kGeoipUrl = "TAVRO_GEOIP_URL";
inline constexpr std::string_view kPublicIpUrls = "TAVRO_PUBLIC_IP_URLS";
inline constexpr std::string_view kSpeedtestUrl = "TAVRO_SPEEDTEST_URL";
inline constexpr std::string_view kDotServer = "TAVRO_DOT_SERVER";
inline constexpr std::string_view kDirectDns = "TAVRO_DIRECT_DNS";
inline constexpr std::string_view kDotCa = "TAVRO_DOT_CA";
inline constexpr std::string_view kQ9PathMaxAgeMs = "TAVRO_Q9_PATH_MAX_AGE_MS";
inline constexpr std::string_view kResolvConf = "TAVRO_RESOLV_CONF";
inline constexpr std::string_view kRunDir = "TAVRO_RUN_DIR";
inline constexpr std::string_view kLocalProxyUser = "TAVRO_LOCAL_PROXY_USER";
inline constexpr std::string_view kLocalProxyPassword = "TAVRO_LOCAL_PROXY_PASSWORD";

}  // namespace tavro::settings
