// What the rule system needs from the rest of the service, behind small seams: the key-value
// store (rule caches and update times), the configured rule type and the storage directory.
// By default these are the service's store (storage.db), configuration record and storage
// directory; tests install the in-memory store and their own directory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavro::rules {

using Clock = std::chrono::system_clock;

class Store {
public:
    virtual ~Store() = default;
    virtual Result<std::string> GetBytes(const std::string& key) = 0;
    virtual Result<void> SetBytes(const std::string& key, std::string_view bytes) = 0;
    virtual Result<Clock::time_point> GetTime(const std::string& key) = 0;
    virtual Result<void> SetTime(const std::string& key, Clock::time_point when) = 0;
};

class MemoryStore : public Store {
public:
    Result<std::string> GetBytes(const std::string& key) override;
    Result<void> SetBytes(const std::string& key, std::string_view bytes) override;
    Result<Clock::time_point> GetTime(const std::string& key) override;
    Result<void> SetTime(const std::string& key, Clock::time_point when) override;
    // Makes every write fail (tests of store failures).
    void FailWrites(bool fail);

private:
    std::mutex mu_;
    std::map<std::string, std::string> bytes_;
    std::map<std::string, Clock::time_point> times_;
    bool failWrites_ = false;
};

struct Environment {
    std::shared_ptr<Store> store;
    std::function<std::string()> proxyRule;   // the configuration's ProxyRule
    std::function<std::string()> storageDir;  // empty when not initialised
    bool startUpdater = true;                 // start-up update and daily updater
};

// Tests replace the defaults before the first match; missing members keep the defaults.
void SetEnvironment(Environment env);
Environment CurrentEnvironment();

}  // namespace tavro::rules
