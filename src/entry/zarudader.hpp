// Entry discovery: which base URL the backend API is reached through. In order of precedence:
// the "TAVRO_ENTRY_URL" environment variable, the configuration fetched from the package
// registry (kept in the store under "zarudader.config"), the built-in default (a setting).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "entry/http_client.hpp"

namespace tavro::entry {

inline constexpr std::string_view kStoreKey = "zarudader.config";
inline constexpr std::string_view kEntryUrlEnv = "TAVRO_ENTRY_URL";
inline constexpr std::string_view kRegistryPackage = "paxlet";
inline constexpr std::string_view kRegistryUserAgent = "npm/10.5.0 node/v20.8.1 linux x64";

struct ZarudaderConfig {
    std::string Entry;             // "entry"
    std::vector<std::string> IPs;  // "ips"; carried and stored only
    bool SelfCA = false;           // "self-ca"

    // "ips" is null when the list is empty.
    ojson ToJson() const;
    static Result<ZarudaderConfig> FromJson(const json& j);

    bool operator==(const ZarudaderConfig&) const = default;
};

// The built-in default: the TAVRO_ENTRY_DEFAULT setting, no addresses, no self-ca.
ZarudaderConfig DefaultConfig();

// Decrypts one published configuration: Base64 of salt(64) | nonce(16) | tag(16) | ciphertext,
// AES-256-GCM under PBKDF2-HMAC-SHA512(passphrase, salt, 100000) -> 32 bytes. The derivation
// runs on the blocking pool.
Result<std::string> ZarudaderTryDecryptAppData(std::string_view data, std::string_view passphrase);

// Loads the configuration once per process: a stored one is used at once and refreshed from the
// registry in the background; without one, the registry is fetched before this returns. A stop
// request abandons the registry fetches, in the foreground and in the background.
void EnsureInitialized(std::stop_token stop = {});

std::string GetEntry();
// The entry joined with an API path by exactly one "/".
std::string GetUrl(std::string_view path);
// The client for API calls; fails (and nothing must be sent) when the self-ca entry is no URL.
Result<HTTPClient> GetHTTPClient();

// The configuration in force (tests, diagnostics).
ZarudaderConfig CurrentConfig();

// Internal steps, exposed for tests.
bool loadFromSetting();
Result<> loadFromNpm(std::stop_token stop = {});
Result<> updateConfig(const ZarudaderConfig& config);
void add_to_direct_rule(std::string_view entryURL);

// Where the entry's host name goes to be learned as an exact DIRECT domain, so the API stays
// reachable while the VPN is up. The service hands in the rule set's learning before entry
// discovery starts; without a sink nothing is learned. Returns the sink it replaced.
using DirectDomainSink = std::function<void(std::string host)>;
DirectDomainSink SetDirectDomainSink(DirectDomainSink sink);

// Back to the state before initialisation: default configuration, not initialised. Waits for a
// background refresh that is still running.
void ResetForTesting();
// Waits until a background registry refresh started by EnsureInitialized has finished.
void WaitForBackgroundRefresh();

}  // namespace tavro::entry
