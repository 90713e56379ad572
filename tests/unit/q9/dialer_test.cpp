// The session dialer: error classification, the per-address error record and its
// notification, health, sessions over in-memory paths (top-up to the minimum, a failing address
// recorded and reported), and sessions against the Go test server (paths of one session, top-up
// in the background, rebuild after the session dies).
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "q9/dialer.hpp"
#include "support/fake_path.hpp"
#include "support/q9_tunnel_harness.hpp"
#include "support/ws_client.hpp"

namespace tavro::q9 {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyErrorTest, FollowsTheListsInOrder) {
    auto sys = [](int e) { return std::error_code(e, std::system_category()); };
    struct Case {
        std::optional<Error> err;
        ErrorCategory want;
    } cases[] = {
        {std::nullopt, ErrorCategory::Unknown},
        {Error("x509: certificate signed by unknown authority"), ErrorCategory::Fatal},
        {Error("tls: certificate verify failed (SSL routines)"), ErrorCategory::Fatal},
        {Error("read tcp 127.0.0.1:80: i/o timeout"), ErrorCategory::Temporary},
        {Error("websocket: bad handshake"), ErrorCategory::Unknown},
        // A status code counts on its own, never as digits of an address or a port.
        {Error("websocket: bad handshake (status 401)"), ErrorCategory::Auth},
        {Error("402"), ErrorCategory::Auth},
        {Error("unexpected status: 403 Forbidden"), ErrorCategory::Auth},
        {Error("dial tcp 10.0.0.1:4013: refused"), ErrorCategory::Unknown},
        {Error("tcp dial to 127.0.0.1:40223 failed: dial tcp 127.0.0.1:40223: connect: "
               "Connection refused"),
         ErrorCategory::Fatal},
        {Error("dial tcp [2001:db8::401]:443: i/o timeout"), ErrorCategory::Temporary},
        {Error("dial tcp 10.0.401.5:443: no route to host"), ErrorCategory::Fatal},
        {Error("Payment Required"), ErrorCategory::Auth},
        // The error number decides before the texts do.
        {Error("connect: Connection refused", sys(ECONNREFUSED)), ErrorCategory::Fatal},
        {Error("connect: Network is unreachable", sys(ENETUNREACH)), ErrorCategory::Temporary},
        {Error("connect: Permission denied, connection reset", sys(EACCES)),
         ErrorCategory::Unknown},
        {Error("Connection reset by peer", sys(ECONNRESET)), ErrorCategory::Temporary},
        {Error("lookup tunnel.test: no such host"), ErrorCategory::Fatal},
        {Error("unexpected EOF"), ErrorCategory::Temporary},
        {Error("something else"), ErrorCategory::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifyError(c.err), c.want) << (c.err ? c.err->message : "none");
    }
}

TEST(SwitchServiceErrorTest, RecognisesTheThreeThroughWrapping) {
    EXPECT_TRUE(IsSwitchServiceError(wrap("dial", DialerError(DialerErrc::NotInitialized))));
    EXPECT_TRUE(IsSwitchServiceError(DialerError(DialerErrc::NoDialers)));
    EXPECT_TRUE(IsSwitchServiceError(DialerError(DialerErrc::AllDialersFailed)));
    EXPECT_FALSE(IsSwitchServiceError(DialerError(DialerErrc::Closed)));
    EXPECT_FALSE(IsSwitchServiceError(Error("dialer not initialized")));
    EXPECT_EQ(DialerError(DialerErrc::AllDialersFailed).message,
              "all dialers failed, no healthy dialer available");
}

class DialerTest : public test::TunnelHarness {
  protected:
    void SetUp() override {
        TunnelHarness::SetUp();
        onTearDown = [this] {
            if (dialer) dialer->Close();
        };
    }

    Result<std::shared_ptr<MuxStream>> Open() {
        auto d = dialer;
        auto f = asio::co_spawn(
            io,
            [d]() -> asio::awaitable<Result<std::shared_ptr<MuxStream>>> {
                auto r = co_await d->OpenStream();
                co_return r;
            },
            asio::use_future);
        if (f.wait_for(30s) != std::future_status::ready) return fail("timed out");
        return f.get();
    }

    std::shared_ptr<multipathWSDialer> dialer;
};

// Paths made in memory: the addresses in `refused` fail as a refused TCP connection would.
class FakePathDialerTest : public DialerTest {
  protected:
    DialerOptions FakeOptions() {
        auto o = Options();
        o.openPath =
            [this](Strand strand, std::string addr,
                   std::string sessionID) -> asio::awaitable<Result<std::shared_ptr<WSAdapter>>> {
            co_return open(strand, std::move(addr), std::move(sessionID));
        };
        return o;
    }

    std::vector<std::pair<std::string, std::string>> Opened() {
        std::lock_guard l(mu);
        return opened;
    }

    std::mutex mu;
    std::set<std::string> refused;
    std::vector<std::pair<std::string, std::string>> opened;  // (address, session id)
    std::vector<std::string> reported;                        // by the notifications

  private:
    Result<std::shared_ptr<WSAdapter>> open(Strand strand, std::string addr, std::string id) {
        std::lock_guard l(mu);
        opened.emplace_back(addr, id);
        if (refused.contains(addr))
            return failf("tcp dial to {} failed: dial tcp {}: connect: connection refused", addr,
                         addr);
        return std::make_shared<test::FakePath>(strand, addr);
    }
};

TEST_F(FakePathDialerTest, TopsUpToTheMinimumInOneSessionOverConsecutiveAddresses) {
    auto o = FakeOptions();
    o.multipath.minPaths = 3;
    dialer = multipathWSDialer::New("q9wss://dev:token@tunnel.test", {"a:1", "b:1", "c:1"}, o);
    ASSERT_TRUE(Open());
    ASSERT_TRUE(WaitFor([&] { return dialer->CurrentConn()->ActivePathCount() == 3; }));
    auto id = dialer->SessionID();
    EXPECT_EQ(Opened(), (std::vector<std::pair<std::string, std::string>>{
                            {"b:1", id}, {"c:1", id}, {"a:1", id}}));
    EXPECT_EQ(dialer->GetVirtualConnStatus(), VirtualConnStatus::Connected);
}

TEST_F(FakePathDialerTest, ARefusedAddressIsRecordedPerDialUntilItIsReported) {
    refused = {"b:1"};
    notes->SetConnectionErrorCallback(
        [this](ErrorCategory c, Error, std::string addr, int retries) {
            // Asks the dialer back: a notification delivered under the dialer's record lock would
            // never get past this.
            int tries = dialer->countTotalTries();
            std::lock_guard l(mu);
            reported.push_back(fmt::format("{}:{}:{} tries={}", ToString(c), addr, retries, tries));
        });
    dialer = multipathWSDialer::New("q9wss://dev:token@tunnel.test", {"b:1"}, FakeOptions());
    for (int i = 0; i < 3; ++i) {
        auto r = Open();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "get session failed: all 1 addresses failed, last error: tcp dial to b:1 "
                  "failed: dial tcp b:1: connect: connection refused");
        auto rec = dialer->connectionError("b:1");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->Category, ErrorCategory::Fatal);
        EXPECT_EQ(rec->Retries, i);
    }
    // A refusal is fatal: retried twice, reported at the third.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard l(mu);
        return !reported.empty();
    }));
    std::lock_guard l(mu);
    EXPECT_EQ(reported, std::vector<std::string>{"fatal:b:1:2 tries=3"});
    EXPECT_FALSE(dialer->IsHealthy());
}

TEST_F(DialerTest, HealthAndPerAddressErrors) {
    dialer = multipathWSDialer::New("q9wss://dev:token@tunnel.test", {"192.0.2.1"}, Options());
    EXPECT_EQ(dialer->GetVirtualConnStatus(), VirtualConnStatus::Disconnected);
    EXPECT_EQ(dialer->GetMultipathState(), MultipathState::Degraded);
    EXPECT_EQ(dialer->logPrefix(), "[multipath-dialer] [wss://tunnel.test/q9v3] [1 addrs]");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(dialer->IsHealthy());
        dialer->recordFailure();
    }
    EXPECT_FALSE(dialer->IsHealthy());
    dialer->recordSuccess();
    EXPECT_TRUE(dialer->IsHealthy());

    std::mutex mu;
    std::vector<std::pair<std::string, int>> fired;
    notes->SetConnectionErrorCallback([&](ErrorCategory c, Error, std::string addr, int retries) {
        std::lock_guard l(mu);
        fired.emplace_back(fmt::format("{}:{}", ToString(c), addr), retries);
    });
    Error refused("dial tcp: connection refused");
    EXPECT_TRUE(dialer->recordConnectionError("a:1", refused));
    EXPECT_TRUE(dialer->recordConnectionError("a:1", refused));
    EXPECT_FALSE(dialer->recordConnectionError("a:1", refused));  // third failure: limit 2
    EXPECT_FALSE(dialer->recordConnectionError("a:1", refused));
    EXPECT_FALSE(dialer->recordConnectionError("b:1", Error("401 Unauthorized")));  // auth: at once
    EXPECT_EQ(dialer->countTotalTries(), 5);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard l(mu);
        return fired.size() == 3;
    }));
    {
        std::lock_guard l(mu);
        std::sort(fired.begin(), fired.end());
        EXPECT_EQ(fired, (std::vector<std::pair<std::string, int>>{
                             {"auth:b:1", 0}, {"fatal:a:1", 2}, {"fatal:a:1", 3}}));
    }
    dialer->clearConnectionError("a:1");
    EXPECT_EQ(dialer->countTotalTries(), 1);
    dialer->ForceCloseSession();
    EXPECT_EQ(dialer->countTotalTries(), 0);
}

TEST_F(DialerTest, EveryAddressFailingReportsThemAll) {
    auto a = "127.0.0.1:" + std::to_string(tavro::test::FreePort());
    auto b = "127.0.0.1:" + std::to_string(tavro::test::FreePort());
    std::promise<std::pair<std::vector<std::string>, int>> got;
    notes->SetAllAddrsFailedCallback([&](std::vector<std::string> addrs, Error, int tries) {
        got.set_value({addrs, tries});
    });
    dialer = multipathWSDialer::New("q9wss://dev:token@tunnel.test", {a, b}, Options());
    auto r = Open();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(
        "get session failed: all 2 addresses failed, last error: tcp dial to "))
        << r.error().message;
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [addrs, tries] = f.get();
    EXPECT_EQ(addrs, (std::vector<std::string>{a, b}));
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(dialer->connectionError(a)->Category, ErrorCategory::Fatal);
}

TEST_F(DialerTest, SessionGrowsToTwoPathsWithOneSessionId) {
    if (!StartServer({}, 2)) GTEST_SKIP() << skipWhy;
    auto addrs = server->ListenAddrs();
    std::mutex mu;
    std::vector<std::pair<MultipathState, MultipathState>> states;
    notes->SetMultipathStateChangeCallback([&](MultipathState f, MultipathState t) {
        std::lock_guard l(mu);
        states.emplace_back(f, t);
    });
    dialer = multipathWSDialer::New("q9wss://dev:token@tunnel.test", addrs, Options());
    auto st = Open();
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(WaitFor(
        [&] { return dialer->CurrentConn() && dialer->CurrentConn()->ActivePathCount() == 2; }));
    auto stats = Stats();
    ASSERT_EQ(stats["sessions"].size(), 1u);
    EXPECT_EQ(stats["sessions"][0]["id"], dialer->SessionID());
    EXPECT_EQ(stats["sessions"][0]["live_paths"], 2);
    EXPECT_EQ(dialer->SessionID().size(), 16u);
    // Consecutive paths went to consecutive addresses, starting at the second.
    std::set<std::string> ports;
    for (auto& p : stats["sessions"][0]["paths"]) ports.insert(p["remote"].get<std::string>());
    EXPECT_EQ(ports.size(), 2u);
    EXPECT_EQ(dialer->GetVirtualConnStatus(), VirtualConnStatus::Connected);
    // A second dial reuses the session.
    ASSERT_TRUE(Open());
    EXPECT_EQ(Stats()["sessions"].size(), 1u);
}

TEST_F(DialerTest, ADialDoesNotWaitForTheTopUp) {
    // The second listener answers upgrades only after 3 s: the top-up path is slow.
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    std::string why;
    auto slow = tavro::test::Q9ServerProcess::Start(
        {"-cert", pki.certFile, "-key", pki.keyFile, "-slow-upgrade", "3s"}, &why);
    if (!slow) GTEST_SKIP() << why;
    // The first pick is index 1, so the session is made on the fast server.
    dialer = multipathWSDialer::New("q9wss://dev:token@tunnel.test",
                                    {slow->ListenAddrs()[0], server->ListenAddrs()[0]}, Options());
    ASSERT_TRUE(Open());
    // The top-up to the slow server is now in flight; further dials do not queue behind it.
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Open());
    EXPECT_EQ(dialer->CurrentConn()->ActivePathCount(), 1);
    EXPECT_TRUE(WaitFor([&] { return dialer->CurrentConn()->ActivePathCount() == 2; }));
}

TEST_F(DialerTest, RefusedCredentialsFireTheAuthNotificationPerUpgrade) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    std::mutex mu;
    std::vector<int> statuses;
    notes->SetAuthErrorCallback([&](int s) {
        std::lock_guard l(mu);
        statuses.push_back(s);
    });
    dialer =
        multipathWSDialer::New("q9wss://dev:nope@tunnel.test", server->ListenAddrs(), Options());
    auto r = Open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "get session failed: all 1 addresses failed, last error: websocket upgrade failed: "
              "websocket: bad handshake");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard l(mu);
        return !statuses.empty();
    }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard l(mu);
    EXPECT_EQ(statuses, std::vector<int>{401});
}

TEST_F(DialerTest, ASilentSessionClosesAndTheNextDialBuildsANewOne) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    auto o = Options();
    o.mux.keepAliveInterval = 100ms;
    o.mux.keepAliveTimeout = 400ms;
    dialer = multipathWSDialer::New("q9wss://dev:token@tunnel.test", server->ListenAddrs(), o);
    ASSERT_TRUE(Open());
    auto first = dialer->SessionID();
    auto reply = tavro::test::HttpRequest(server->AdminPort(), "POST", "/silent?session=" + first);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(WaitFor(
        [&] { return dialer->GetVirtualConnStatus() == VirtualConnStatus::Disconnected; }, 5s));
    auto st = Open();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_NE(dialer->SessionID(), first);
    EXPECT_EQ(Stats()["sessions"].size(), 2u);
}

}  // namespace
}  // namespace tavro::q9
