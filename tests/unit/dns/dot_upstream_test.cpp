// The encrypted upstream against a real unbound serving DNS over TLS on loopback, with a CA and
// names the test makes: answers and their caches, answers without addresses passed on, trust
// and name verification, tampered answers, the stale layer with the upstream down, the
// handshake's bound, and idle connections closed and dialled again.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "dns/dot_pool.hpp"
#include "dns/dot_resolver.hpp"
#include "dns/dot_tls.hpp"
#include "support/dot_peers.hpp"
#include "support/silent_listener.hpp"
#include "support/test_util.hpp"

namespace tavro::dns {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

SteadyTime in(std::chrono::seconds s) { return std::chrono::steady_clock::now() + s; }

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Waits (in real time, bounded) for a condition the code under test reaches on its own.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 200 && !f(); ++i) std::this_thread::sleep_for(50ms);
    return f();
}

class DoTUpstream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        pki_ = new test::TestPki(test::MakeTestPki(dir_->path(), "127.0.0.1"));
        std::string why;
        unbound_ = test::UnboundDoT::Start(dir_->path(), *pki_,
                                           {"a.test. 30 IN A 10.1.2.3", "a.test. 30 IN A 10.1.2.4",
                                            "a.test. 30 IN AAAA fd00::53",
                                            "long.test. 172800 IN A 10.9.9.9"},
                                           &why)
                       .release();
        if (!unbound_) skip_ = new std::string(why);
    }
    static void TearDownTestSuite() {
        delete unbound_;
        delete pki_;
        delete dir_;
        delete skip_;
        unbound_ = nullptr;
        skip_ = nullptr;
    }
    void SetUp() override {
        if (skip_) GTEST_SKIP() << *skip_;
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        if (thread_.joinable()) {
            // Whatever the test left running (periodic tasks of a resolver not closed) ends here.
            io_.stop();
            thread_.join();
        }
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
    }
    std::shared_ptr<asio::ssl::context> trusting() { return NewDoTTlsContext({pki_->caFile}); }
    std::string server(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    static test::TempDir* dir_;
    static test::TestPki* pki_;
    static test::UnboundDoT* unbound_;
    static std::string* skip_;

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

test::TempDir* DoTUpstream::dir_ = nullptr;
test::TestPki* DoTUpstream::pki_ = nullptr;
test::UnboundDoT* DoTUpstream::unbound_ = nullptr;
std::string* DoTUpstream::skip_ = nullptr;

TEST_F(DoTUpstream, AnswersComeOverOneConnectionAndStayInMemoryAndOnDisk) {
    test::TempDir cacheDir;
    auto cachePath = (cacheDir.path() / "dns_cache.json").string();
    test::TcpRelay relay(unbound_->Port());
    // Trust through the setting, as the service gets it.
    test::ScopedEnv ca("TAVRO_DOT_CA", pki_->caFile);
    auto r = DoTResolver::New(io_.get_executor(), {server(relay.Port()), cachePath, 5, 60s, true});

    auto first = run(r->Resolve("a.test", kTypeA, true, in(5s)));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->source, kSourceNetwork);
    EXPECT_EQ(sorted(first->answers), (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));

    // An upstream TTL of 30 s is kept an hour, and the response says so.
    auto v6 = run(r->Query("A.Test", kTypeAAAA, true, in(5s)));
    ASSERT_TRUE(v6) << v6.error().message;
    auto m = Message::Parse(*v6);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Answers().size(), 1u);
    EXPECT_EQ(m->Answers()[0].data, "fd00::53");
    EXPECT_EQ(m->Answers()[0].ttl, 3600u);

    auto longer = run(r->Resolve("long.test", kTypeA, true, in(5s)));
    ASSERT_TRUE(longer) << longer.error().message;

    auto again = run(r->Resolve("a.test", kTypeA, true, in(5s)));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->source, kSourceMemory);
    EXPECT_EQ(sorted(again->answers), sorted(first->answers));
    EXPECT_EQ(relay.Accepted(), 1);  // three upstream queries, one TLS connection
    EXPECT_EQ(r->ActiveConnections(), 1);

    ASSERT_TRUE(r->SaveCache());
    auto file = ParseJson(test::ReadFile(cachePath));
    ASSERT_TRUE(file);
    const auto& entries = (*file)["entries"];
    EXPECT_EQ(entries["a.test:1"]["ttl"], 3600);
    EXPECT_EQ(entries["a.test:28"]["answers"], json::array({"fd00::53"}));
    EXPECT_EQ(entries["long.test:1"]["ttl"], 86400);  // two days upstream, a day on disk
    r->Close();
    EXPECT_EQ(r->ActiveConnections(), 0);

    // After a restart the disk answers, with no upstream at all.
    auto restarted = DoTResolver::New(io_.get_executor(),
                                      {server(test::FreeLoopbackPort()), cachePath, 5, 60s, true},
                                      trusting());
    auto fromDisk = run(restarted->Resolve("a.test", kTypeA, true, in(5s)));
    ASSERT_TRUE(fromDisk) << fromDisk.error().message;
    EXPECT_EQ(fromDisk->source, kSourceDisk);
    EXPECT_EQ(sorted(fromDisk->answers), sorted(first->answers));
    restarted->Close();
}

TEST_F(DoTUpstream, AnswersWithoutAddressesReachTheClient) {
    auto r = DoTResolver::New(io_.get_executor(), {server(unbound_->Port()), "", 5, 60s, true},
                              trusting());
    struct Case {
        const char* name;
        std::uint16_t qtype;
        std::uint8_t rcode;
    } cases[] = {
        {"missing.test", kTypeA, kRcodeNXDomain},
        {"a.test", 16 /* TXT */, kRcodeNoError},
        {"a.test", kTypeHTTPS, kRcodeNoError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + TypeName(c.qtype));
        auto wire = run(r->Query(c.name, c.qtype, true, in(5s)));
        ASSERT_TRUE(wire) << wire.error().message;
        auto m = Message::Parse(*wire);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Rcode(), c.rcode);
        EXPECT_TRUE(m->Answers().empty());
        ASSERT_TRUE(m->FirstQuestion());
        EXPECT_EQ(m->FirstQuestion()->type, c.qtype);

        // The client's own message comes back whole, with its own id.
        auto q = Message::Query(c.name, c.qtype, 0x4242);
        auto relayed = run(r->Exchange(*q->Pack(), in(5s)));
        ASSERT_TRUE(relayed) << relayed.error().message;
        auto rm = Message::Parse(*relayed);
        ASSERT_TRUE(rm);
        EXPECT_EQ(rm->Id(), 0x4242);
        EXPECT_EQ(rm->Rcode(), c.rcode);

        auto resolved = run(r->Resolve(c.name, c.qtype, true, in(5s)));
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().message, std::string("no answer for ") + c.name);
    }
    r->Close();
}

TEST_F(DoTUpstream, OnlyATrustedCertificateForTheDialledNameIsAccepted) {
    struct Case {
        const char* what;
        bool trustTestCa;
        std::string host;
        bool ok;
    } cases[] = {
        {"trusted CA, certificate for the address", true, "127.0.0.1", true},
        {"unknown CA", false, "127.0.0.1", false},
        {"certificate for another name", true, "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tls = c.trustTestCa ? trusting() : NewDoTTlsContext(std::vector<std::string>{});
        auto pool = DoTPool::New(io_.get_executor(),
                                 c.host + ":" + std::to_string(unbound_->Port()), {}, tls);
        auto a = run(pool->Query("a.test", kTypeA, in(5s)));
        EXPECT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().message);
        if (!c.ok) {
            EXPECT_TRUE(a.error().message.starts_with("connect failed: TLS handshake failed: "))
                << a.error().message;
        }
        pool->Close();
    }
}

TEST_F(DoTUpstream, ATamperedAnswerIsRefusedAndItsConnectionDropped) {
    using Tamper = std::function<Message(const Message&)>;
    struct Case {
        const char* what;
        Tamper tamper;
        const char* error;
    } cases[] = {
        {"another id",
         [](const Message& q) {
             auto a = Message::ReplyTo(q);
             a.SetId(static_cast<std::uint16_t>(q.Id() + 1));
             return a;
         },
         "answer refused: id mismatch"},
        {"another question",
         [](const Message& q) {
             return Message::ReplyTo(*Message::Query("other.test", kTypeA, q.Id()));
         },
         "answer refused: question mismatch"},
        {"the query echoed", [](const Message& q) { return q; }, "answer refused: not a response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TamperingDoT peer(*pki_, [&](const std::vector<std::uint8_t>& wire) {
            auto answer = c.tamper(*Message::Parse(wire));
            (void)answer.AddAnswer("a.test", kTypeA, 60, "10.6.6.6");
            return *answer.Pack();
        });
        auto pool = DoTPool::New(io_.get_executor(), server(peer.Port()), {}, trusting());
        auto a = run(pool->Query("a.test", kTypeA, in(5s)));
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().message.starts_with(c.error)) << a.error().message;
        EXPECT_EQ(pool->ActiveConnections(), 0);
        pool->Close();
    }
}

TEST_F(DoTUpstream, DiskEntriesAnswerForADayPastExpiryWhenTheUpstreamIsDown) {
    test::TempDir cacheDir;
    auto cachePath = cacheDir.path() / "dns_cache.json";
    auto t = UnixNow();
    auto entry = [&](const char* domain, const char* addr, std::int64_t expiredFor) {
        return ojson{{"domain", domain},          {"type", 1},
                     {"answers", {addr}},         {"ttl", 3600},
                     {"expire_at", t - expiredFor}, {"created_at", t - expiredFor - 3600},
                     {"is_proxy", true}};
    };
    ojson file{{"version", 1},
               {"updated_at", "2025-01-01T00:00:00Z"},
               {"entries",
                {{"stale.test:1", entry("stale.test", "10.7.7.7", 2 * 3600)},
                 {"old.test:1", entry("old.test", "10.8.8.8", 25 * 3600)}}}};
    std::ofstream(cachePath) << file.dump(2);

    // Nothing listens on the upstream's port.
    auto r = DoTResolver::New(io_.get_executor(),
                              {server(test::FreeLoopbackPort()), cachePath.string(), 5, 60s, true},
                              trusting());
    auto stale = run(r->Resolve("stale.test", kTypeA, true, in(5s)));
    ASSERT_TRUE(stale) << stale.error().message;
    EXPECT_EQ(stale->source, kSourceStale);
    EXPECT_EQ(stale->answers, (std::vector<std::string>{"10.7.7.7"}));
    auto wire = run(r->Query("stale.test", kTypeA, true, in(5s)));
    ASSERT_TRUE(wire) << wire.error().message;  // still stale: it was not taken into memory

    auto old = run(r->Query("old.test", kTypeA, true, in(5s)));
    ASSERT_FALSE(old);
    EXPECT_TRUE(old.error().message.starts_with("connect failed: TCP dial failed: "))
        << old.error().message;

    // Stale use off, or a name that is not PROXY, gets the upstream's failure.
    auto notProxy = run(r->Query("stale.test", kTypeA, false, in(5s)));
    EXPECT_FALSE(notProxy);
    r->Close();
    auto strict = DoTResolver::New(
        io_.get_executor(), {server(test::FreeLoopbackPort()), cachePath.string(), 5, 60s, false},
        trusting());
    EXPECT_FALSE(run(strict->Query("stale.test", kTypeA, true, in(5s))));
    strict->Close();
}

TEST_F(DoTUpstream, AStalledHandshakeEndsAtItsOwnLimit) {
    int port = 0;
    int fd = test::ListenOnLoopback(port);  // accepts, never speaks TLS
    auto pool = DoTPool::New(io_.get_executor(), server(static_cast<std::uint16_t>(port)), {},
                             trusting(), DoTClientOptions{10s, 300ms});
    // The query's own deadline is far off: only the handshake's limit can end it.
    auto a = run(pool->Query("a.test", kTypeA, in(60s)));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message.starts_with("connect failed: TLS handshake failed: "))
        << a.error().message;
    pool->Close();
    ::close(fd);
}

TEST_F(DoTUpstream, IdleConnectionsAreClosedAndTheNextQueryDialsAgain) {
    test::TcpRelay relay(unbound_->Port());
    auto pool = DoTPool::New(io_.get_executor(), server(relay.Port()), {5, 300ms}, trusting());
    ASSERT_TRUE(run(pool->Query("a.test", kTypeA, in(5s))));
    EXPECT_EQ(pool->ActiveConnections(), 1);
    EXPECT_TRUE(eventually([&] { return pool->ActiveConnections() == 0; }));
    ASSERT_TRUE(run(pool->Query("a.test", kTypeA, in(5s))));
    EXPECT_EQ(relay.Accepted(), 2);

    // A connection the server ended meanwhile costs the query that finds it a new dial, not
    // its answer.
    relay.DropAll();
    auto afterDrop = run(pool->Query("a.test", kTypeA, in(5s)));
    ASSERT_TRUE(afterDrop) << afterDrop.error().message;
    EXPECT_EQ(relay.Accepted(), 3);
    EXPECT_EQ(pool->ActiveConnections(), 1);
    pool->Close();
}

}  // namespace
}  // namespace tavro::dns
