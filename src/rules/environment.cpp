#include "rules/environment.hpp"

#include <cstdlib>

namespace tavro::rules {
namespace {

std::mutex g_mu;

Environment defaults() {
    Environment e;
    e.store = std::make_shared<MemoryStore>();
    e.proxyRule = [] { return std::string("cn_whitelist"); };
    e.storageDir = [] {
        const char* v = std::getenv("_Q9_STORAGE_DIR");
        return std::string(v != nullptr && *v != '\0' ? v : "/Library/Application Support/tavro");
    };
    return e;
}

Environment& env() {
    static Environment e = defaults();
    return e;
}

}  // namespace

void SetEnvironment(Environment e) {
    std::lock_guard lock(g_mu);
    Environment d = defaults();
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
    if (failWrites_) return fail("store write failed");
    bytes_[key] = std::string(bytes);
    return {};
}

Result<Clock::time_point> MemoryStore::GetTime(const std::string& key) {
    std::lock_guard lock(mu_);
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
