// A mock backend over HTTPS under a test root, entry discovery pointed at it with self-ca on,
// and a recorder for pushed events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "config/cache.hpp"
#include "config/codec.hpp"
#include "core/base64.hpp"
#include "config/udid.hpp"
#include "control/router.hpp"
#include "support/mock_http.hpp"
#include "unit/entry/entry_fixture.hpp"

namespace tavro::testing {

// "x.<payload>.y" with the payload {"exp": exp} in unpadded base64url.
inline std::string MakeJwt(std::int64_t exp, std::string extra = "") {
    // `extra` is pasted as is after the number, so it must begin with a comma: exp 5 with `,"a":1`
    // gives {"exp":5,"a":1}.
    std::string payload = "{\"exp\":" + std::to_string(exp) + extra + "}";
    std::string b64 = EncodeBase64(payload);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The outer parts are fixed, so equal exp and extra give equal tokens.
    return "eyJhbGciOiJIUzI1NiJ9." + b64 + ".c2ln";
}

inline std::int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Keeps the content of pushed messages whose type is "event". Add may run on another thread than
// the test, so mu_ guards the list and cv_ wakes a waiter. Nothing is removed: an event seen once
// stays visible to later calls in the same test.
class EventLog {
  public:
    void Add(const std::string& text) {
        // With exceptions off, malformed text gives a discarded value, which is no object and so
        // is dropped below.
        auto j = json::parse(text, nullptr, false);
        std::lock_guard lk(mu_);
        if (j.is_object() && j.value("type", "") == "event") events_.push_back(j["content"]);
        cv_.notify_all();
    }
    // Waits (up to 5 s) for an event of that name and returns its data.
    std::optional<json> WaitFor(const std::string& name) {
        std::unique_lock lk(mu_);
        std::optional<json> found;
        // The predicate runs before the first wait, so an event already stored is returned at
        // once. Among several of one name the earliest wins.
        cv_.wait_for(lk, std::chrono::seconds(5), [&] {
            for (const auto& e : events_) {
                if (e["name"] == name) {
                    found = e["data"];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Every event so far, after giving queued pushes a moment to land.
    std::vector<json> Settled() {
        // The absence of an event gives nothing to wait on, hence a fixed pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lk(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> events_;
};

class ApiTest : public EntryTest {
  protected:
    void SetUp() override {
        EntryTest::SetUp();
        const auto& pki = test::GetTestPki();
        apiCa_ = std::make_unique<test::ScopedEnv>("TAVRO_ENTRY_CA_CERT", pki.caPem);
        backend_ = std::make_unique<test::MockHttpServer>(
            [this](const test::MockRequest& r) { return route(r); }, pki.serverCertPem,
            pki.serverKeyPem);
        json cfg = {{"entry", backend_->Url()}, {"ips", nullptr}, {"self-ca", true}};
        ASSERT_TRUE(config::DataSet(std::string(entry::kStoreKey), cfg.dump()));
        events_ = std::make_shared<EventLog>();
        // The lambda holds its own shared_ptr, so a late push still finds a live log.
        control::SetMessagePusher([ev = events_](std::string text) { ev->Add(text); });
        config::ResetUDIDForTesting(std::make_shared<FixedProbe>());
    }
    void TearDown() override {
        // Cache writes still under way finish first, while the fixture is whole. The server stops
        // next because its handler uses this object's members, and the base class goes last.
        config::WaitForCacheWrites();
        backend_->Stop();
        control::SetMessagePusher(nullptr);
        config::ResetUDIDForTesting(nullptr);
        EntryTest::TearDown();
    }

    struct FixedProbe : platform::HardwareProbe {
        platform::HardwareInfo Read() override {
            platform::HardwareInfo i;
            i.CPU.ModelName = "test-cpu";
            return i;
        }
    };

    // A later call for the same target replaces the answer, also in mid-test. The key is the whole
    // target, query string included.
    void Answer(const std::string& target, test::MockResponse r) {
        std::lock_guard lk(routesMu_);
        routes_[target] = std::move(r);
    }
    // `code` goes into the JSON body and `status` is the HTTP status, so AnswerJson(t, 401, "no")
    // sends HTTP 200 with code 401 inside.
    void AnswerJson(const std::string& target, int code, const std::string& message,
                    json data = nullptr, int status = 200) {
        json body = {{"code", code}, {"message", message}, {"data", data}};
        Answer(target, {status, body.dump()});
    }
    std::vector<test::MockRequest> RequestsTo(const std::string& target) {
        std::vector<test::MockRequest> out;
        for (auto& r : backend_->Requests()) {
            if (r.target == target) out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<test::ScopedEnv> apiCa_;
    std::unique_ptr<test::MockHttpServer> backend_;
    std::shared_ptr<EventLog> events_;
    std::function<void(const test::MockRequest&)> onRequest_;

  private:
    test::MockResponse route(const test::MockRequest& r) {
        // Called before routesMu_ is taken, so the hook may sleep or call Answer without a
        // deadlock. Set it before the first request, as nothing guards it.
        if (onRequest_) onRequest_(r);
        std::lock_guard lk(routesMu_);
        if (auto it = routes_.find(r.target); it != routes_.end()) return it->second;
        return {404, R"({"code":404,"message":"not found","data":null})"};
    }
    std::mutex routesMu_;
    std::map<std::string, test::MockResponse> routes_;
};

}  // namespace tavro::testing
