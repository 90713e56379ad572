/*
 * Keeps one process-wide set of dependencies for the rule code, built on first use from the
 * configuration layer and replaceable at run time. Readers receive a copy taken under a mutex, and
 * its shared pointer keeps the store alive even if the environment is replaced meanwhile. The
 * in-memory store serves the same interface from two maps.
 */
#include "rules/environment.hpp"

#include <cstdlib>

#include "config/config.hpp"
#include "config/dir.hpp"
#include "config/store.hpp"

namespace tavro::rules {
namespace {

std::mutex g_mu;

// The service's key-value store: rule caches as byte sequences, update times as points in time.
class ConfigStore : public Store {
public:
    Result<std::string> GetBytes(const std::string& key) override {
        auto b = config::DataGet<config::Bytes>(key);
        if (!b) return std::unexpected(b.error());
        return std::string(b->begin(), b->end());
    }
    Result<void> SetBytes(const std::string& key, std::string_view bytes) override {
        return config::DataSet(key, config::Bytes(bytes.begin(), bytes.end()));
    }
    Result<Clock::time_point> GetTime(const std::string& key) override {
        return config::DataGet<Clock::time_point>(key);
    }
    Result<void> SetTime(const std::string& key, Clock::time_point when) override {
        return config::DataSet(key, when);
    }
};

Environment defaults() {
    Environment e;
    e.store = std::make_shared<ConfigStore>();
    e.proxyRule = [] { return config::GetConfig().ProxyRule; };
    e.storageDir = [] { return config::GetDir(); };
    return e;
}

// Callers hold g_mu: the static is constructed thread-safely by the language, but reading and
// replacing its value is not protected by that.
Environment& env() {
    static Environment e = defaults();
    return e;
}

}  // namespace

void SetEnvironment(Environment e) {
    std::lock_guard lock(g_mu);
    Environment d = defaults();
    // Gaps are filled from fresh defaults, not from the environment being replaced: if one call
    // installed a MemoryStore, a second call without a store goes back to ConfigStore.
    if (!e.store) e.store = d.store;
    if (!e.proxyRule) e.proxyRule = d.proxyRule;
    if (!e.storageDir) e.storageDir = d.storageDir;
    env() = std::move(e);
}

Environment CurrentEnvironment() {
    std::lock_guard lock(g_mu);
    return env();
}

Result<std::string> MemoryStore::GetBytes(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = bytes_.find(key);
    if (it == bytes_.end()) return failf("key not found: {}", key);
    return it->second;
}

Result<void> MemoryStore::SetBytes(const std::string& key, std::string_view bytes) {
    std::lock_guard lock(mu_);
    // Tested before the map is touched, so a refused write leaves the previous value readable.
    if (failWrites_) return fail("store write failed");
    bytes_[key] = std::string(bytes);
    return {};
}

Result<Clock::time_point> MemoryStore::GetTime(const std::string& key) {
    std::lock_guard lock(mu_);
    // Times have their own map, so a key written only through SetBytes is still not found here.
    auto it = times_.find(key);
    if (it == times_.end()) return failf("key not found: {}", key);
    return it->second;
}

Result<void> MemoryStore::SetTime(const std::string& key, Clock::time_point when) {
    std::lock_guard lock(mu_);
    if (failWrites_) return fail("store write failed");
    times_[key] = when;
    return {};
}

void MemoryStore::FailWrites(bool fail) {
    std::lock_guard lock(mu_);
    failWrites_ = fail;
}

}  // namespace tavro::rules
