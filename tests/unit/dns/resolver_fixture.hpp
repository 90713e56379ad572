// Shared set-up of the virtual resolver's tests: a rule set of the test's own (DIRECT fallback,
// one PROXY and one REJECT name), a real dnsmasq on loopback serving a hosts file the test
// writes, a stand-in for the encrypted upstream, and helpers that ask through a manager's
// endpoint the way the capture engine does.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "dns/message.hpp"
#include "dns/packet_conn_manager.hpp"
#include "rules/rule_set.hpp"
#include "rules/rule_store.hpp"
#include "rules/rules.hpp"
#include "support/own_rules.hpp"

namespace tavro::dns::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// A free loopback port for UDP and TCP both (dnsmasq serves the two on one port).
inline unsigned short FreePort() {
    asio::io_context io;
    for (;;) {
        udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = u.local_endpoint().port();
        boost::system::error_code ec;
        asio::ip::tcp::acceptor t(io);
        t.open(asio::ip::tcp::v4());
        t.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
}

// dnsmasq on 127.0.0.1:<port> answering only from its hosts file; names under .test it does
// not know are NXDOMAIN. Stopped and its directory removed when the object goes.
class Dnsmasq {
  public:
    explicit Dnsmasq(const std::string& hosts) {
        dir_ = std::filesystem::temp_directory_path() /
               ("tavro-dnsmasq-" + std::to_string(::getpid()) + "-" + std::to_string(++count()));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "hosts") << hosts;
        port_ = FreePort();
        std::ofstream(dir_ / "dnsmasq.conf")
            << "port=" << port_ << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\n"
            << "no-hosts\naddn-hosts=" << (dir_ / "hosts").string() << "\nlocal=/test/\n"
            << "cache-size=10000\nlocal-ttl=120\nuser=root\npid-file=\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string conf = "--conf-file=" + (dir_ / "dnsmasq.conf").string();
            ::execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", conf.c_str(), nullptr);
            ::_exit(127);
        }
        waitReady();
    }
    ~Dnsmasq() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    unsigned short Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    udp::endpoint Endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

  private:
    static int& count() {
        static int n = 0;
        return n;
    }
    // Ready once it answers a query over UDP.
    void waitReady() {
        asio::io_context io;
        udp::socket s(io, udp::endpoint(udp::v4(), 0));
        auto q = Message::Query("ready.test", kTypeA, 7)->Pack();
        for (int i = 0; i < 200; ++i) {
            s.send_to(asio::buffer(*q), Endpoint());
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (s.available() > 0) return;
        }
        ADD_FAILURE() << "dnsmasq did not start";
    }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

// The encrypted upstream's stand-in: Query answers the addresses it was given for a name (and
// fails for others); Exchange answers with a canned rcode and records what it was sent.
class FakeResolver final : public ProxyResolver {
  public:
    std::map<std::string, std::string> addresses;  // name -> IPv4
    std::uint8_t exchangeRcode = kRcodeNXDomain;
    std::mutex mu;
    std::vector<std::string> queried;
    std::vector<Bytes> exchanged;

    asio::awaitable<Result<Bytes>> Query(std::string name, std::uint16_t qtype, bool,
                                         std::chrono::steady_clock::time_point) override {
        {
            std::lock_guard lk(mu);
            queried.push_back(name);
        }
        auto it = addresses.find(name);
        if (it == addresses.end() || qtype != kTypeA) co_return fail("no address answer");
        auto q = Message::Query(name, qtype, 0);
        Message reply = Message::ReplyTo(*q);
        (void)reply.AddAnswer(Fqdn(name), kTypeA, 300, it->second);
        co_return reply.Pack();
    }
    asio::awaitable<Result<Bytes>> Exchange(Bytes query, std::chrono::steady_clock::time_point) override {
        {
            std::lock_guard lk(mu);
            exchanged.push_back(query);
        }
        auto q = Message::Parse(query);
        if (!q) co_return std::unexpected(q.error());
        Message reply = Message::ReplyTo(*q);
        reply.SetRcode(exchangeRcode);
        co_return reply.Pack();
    }
    std::string GetServer() const override { return "fake:853"; }
};

// A test's own rule set in force for its duration, with a store that never downloads.
class RulesInForce {
  public:
    RulesInForce() {
        previous_ = tavro::testing::InstallOwnRules(std::shared_ptr<rules::RuleSet>(rules::NewRuleSet(
            "[name=p, rule=DOMAIN, target=PROXY]\nproxy.test\n"
            "[name=r, rule=DOMAIN, target=REJECT]\nads.test\n",
            rules::RuleConfig{"t", "t", "", rules::Target::Direct})));
    }
    ~RulesInForce() {
        rules::InstallRuleSet(previous_);
        rules::ResetRuleSystemForTest();
        rules::SetEnvironment(rules::Environment{});
    }

  private:
    std::shared_ptr<rules::RuleSet> previous_;
};

// io threads for the manager, and the engine's side of a DNS flow.
class ResolverHarness {
  public:
    ResolverHarness() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ResolverHarness() {
        if (manager) manager->Close();
        work_.reset();
        for (auto& t : threads_) t.join();
        // Its sockets and timers must go before the io_context they belong to.
        manager.reset();
    }

    void Start(udp::endpoint direct, std::shared_ptr<ProxyResolver> proxy = nullptr,
               PacketConnManager::Options o = {}) {
        o.upstreams.direct = direct;
        o.upstreams.directText = direct.address().to_string() + ":" + std::to_string(direct.port());
        o.upstreams.dotServer = "127.0.0.9:853";
        if (proxy) o.proxyResolver = [proxy] { return proxy; };
        manager = PacketConnManager::New(io_.get_executor(), std::move(o));
    }

    std::shared_ptr<net::DatagramConn> NewConn() {
        auto c = manager->NewDNSPacketConn();
        EXPECT_TRUE(c) << c.error().message;
        return *c;
    }

    template <class T>
    T Run(asio::awaitable<T> a) {
        return asio::co_spawn(io_, std::move(a), asio::use_future).get();
    }

    Result<std::size_t> Write(net::DatagramConn& c, std::span<const std::uint8_t> bytes) {
        return Run(c.WriteTo(bytes, udp::endpoint(asio::ip::make_address("198.18.0.2"), 53)));
    }

    // Sends a query and returns the answer read back.
    Result<Message> Ask(net::DatagramConn& c, const std::string& name, std::uint16_t type,
                        std::uint16_t id) {
        auto q = Message::Query(name, type, id)->Pack();
        if (auto w = Write(c, *q); !w) return std::unexpected(w.error());
        return Read(c);
    }

    Result<Message> Read(net::DatagramConn& c) {
        std::vector<std::uint8_t> buf(65535);
        auto d = Run(c.ReadFrom(buf));
        if (!d) return std::unexpected(d.error());
        EXPECT_EQ(d->from, udp::endpoint(asio::ip::make_address("198.18.0.2"), 53));
        return Message::Parse(std::span(buf).first(d->size));
    }

    std::shared_ptr<PacketConnManager> manager;

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace tavro::dns::testing
