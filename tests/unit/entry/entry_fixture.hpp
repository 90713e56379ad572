// Shared set-up for tests that touch entry discovery: a fresh store, a registry setting that
// points only at local hosts, a recorded DIRECT-rule hook and a clean entry state.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "entry/ca_pool.hpp"
#include "entry/zarudader.hpp"
#include "support/test_util.hpp"
#include "unit/config/temp_store.hpp"

namespace tavro::testing {

inline constexpr const char* kTestPassphrase = "test-pass";
// Nothing listens on port 1 of the loopback: connections are refused at once.
inline constexpr const char* kDeadBase = "http://127.0.0.1:1/";

class EntryTest : public TempStoreTest {
  protected:
    void SetUp() override {
        TempStoreTest::SetUp();
        entry::ResetForTesting();
        entry::ResetCaPoolForTesting();
        savedSink_ = entry::SetDirectDomainSink([this](std::string host) {
            std::lock_guard lk(mu_);
            learned_.push_back(std::move(host));
        });
    }
    void TearDown() override {
        entry::ResetForTesting();
        entry::ResetCaPoolForTesting();
        entry::SetDirectDomainSink(savedSink_);
        TempStoreTest::TearDown();
    }
    std::vector<std::string> learned() {
        std::lock_guard lk(mu_);
        return learned_;
    }

    test::ScopedEnv registry_{"TAVRO_REGISTRY_URLS", kDeadBase};
    test::ScopedEnv pass_{"TAVRO_ENTRY_PASSPHRASE", kTestPassphrase};
    test::ScopedEnv entryUrl_{"TAVRO_ENTRY_URL", std::nullopt};
    test::ScopedEnv extraCa_{"Q9_ZARUDADER_CA", std::nullopt};
    test::ScopedEnv builtinCa_{"TAVRO_ENTRY_CA_CERT", std::nullopt};
    test::ScopedEnv default_{"TAVRO_ENTRY_DEFAULT", "https://default.entry.invalid"};

  private:
    entry::DirectDomainSink savedSink_;
    std::mutex mu_;
    std::vector<std::string> learned_;
};

}  // namespace tavro::testing
