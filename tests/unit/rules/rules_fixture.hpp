// Shared set-up of the rule-store and provider tests: a private storage directory, an
// in-memory store, a local HTTP server behind TAVRO_RULE_PROVIDER_BASE and short retry waits.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "rules/environment.hpp"
#include "rules/provider.hpp"
#include "rules/rule_store.hpp"
#include "rules/rules.hpp"
#include "support/http_test_server.hpp"

namespace tavro::rules {

// Gives each test its own directory, store and server, and puts the process-wide rule state back
// afterwards. Tests steer it through the members: assigning *proxyRule_ picks the rule type, and
// resetting server_ takes the providers away.
class RulesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test programs running at once, and the counter separates tests
        // within one program.
        dir_ = std::filesystem::temp_directory_path() /
               ("tavro-rules-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        server_ = std::make_unique<testing::HttpTestServer>();
        ::setenv("TAVRO_RULE_PROVIDER_BASE", (server_->BaseUrl() + "/rules/").c_str(), 1);
        store_ = std::make_shared<MemoryStore>();
        proxyRule_ = std::make_shared<std::string>("cn_whitelist");
        Environment env;
        env.store = store_;
        auto rule = proxyRule_;
        // Reads the string at each call, so a test can change the type after set-up. The captured
        // pointer keeps the string alive even if the callback outlives the fixture.
        env.proxyRule = [rule] { return *rule; };
        std::string d = dir_.string();
        env.storageDir = [d] { return d; };
        // No background updates, so requests come only from what a test calls.
        env.startUpdater = false;
        SetEnvironment(env);
        SetDownloadRetryUnit(std::chrono::milliseconds(5));
        ResetRuleSystemForTest();
        // Taken after the reset and installed again in TearDown, so no test leaves its own set in
        // force.
        previous_ = CurrentRuleSet();
    }
    void TearDown() override {
        ResetRuleSystemForTest();
        InstallRuleSet(previous_);
        // An empty environment releases the callbacks and the store of this test.
        SetEnvironment(Environment{});
        SetDownloadRetryUnit(std::chrono::milliseconds(1000));
        ::setenv("TAVRO_RULE_PROVIDER_BASE", "http://127.0.0.1:9/rules/", 1);
        server_.reset();
        std::error_code ec;
        // The error_code overload does not throw, so a failed clean-up cannot fail a test.
        std::filesystem::remove_all(dir_, ec);
    }

    static int& counter() {
        static int n = 0;
        return n;
    }

    // Serves every provider list of the built-in configurations.
    void serveProviderLists() {
        // Builds the YAML form of a list, one quoted item per line under "payload:".
        auto list = [](std::initializer_list<const char*> items) {
            std::string y = "payload:\n";
            for (auto i : items) y += std::string("  - '") + i + "'\n";
            return y;
        };
        const std::pair<const char*, std::string> lists[] = {
            {"reject", list({"+.ads.example"})},
            {"icloud", list({"+.icloud.example"})},
            {"apple", list({"+.apple.example"})},
            {"google", list({"+.google.example"})},
            {"proxy", list({"+.blocked.example", "exact.proxy.example"})},
            {"direct", list({"+.cn-site.example"})},
            {"private", list({"+.lan"})},
            {"gfw", list({"+.blocked.example"})},
            {"tld-not-cn", list({"+.tld-not-cn.example"})},
            {"telegramcidr", list({"91.108.4.0/22"})},
            {"cncidr", list({"1.0.1.0/24"})},
            {"lancidr", list({"192.168.0.0/16"})},
            {"applications", list({"PROCESS-NAME,thunder"})},
        };
        // The path must agree with the base set in SetUp: "gfw" is served as /rules/gfw.txt.
        for (const auto& [name, body] : lists) server_->Set(std::string("/rules/") + name + ".txt", {200, body});
    }

    std::filesystem::path cacheFile(const std::string& name) const { return dir_ / "cache" / "rules" / name; }

    std::filesystem::path dir_;
    std::unique_ptr<testing::HttpTestServer> server_;
    std::shared_ptr<MemoryStore> store_;
    // Shared with the environment's callback, so writing through it changes what the rule system
    // reads.
    std::shared_ptr<std::string> proxyRule_;
    std::shared_ptr<RuleSet> previous_;
};

}  // namespace tavro::rules
