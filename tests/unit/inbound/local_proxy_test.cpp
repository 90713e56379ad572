// The local proxy against real clients on loopback: curl through SOCKS5 (names and addresses)
// and HTTP (absolute-URI requests and CONNECT) to a local web server, DIRECT, REJECT and PROXY
// through the Go tunnel test server with the VPN off; its connections in the live list; bad
// input that must end one connection and never the listener; credentials; re-binding and its
// error event; router mode's source rule in a namespace of the test's own; UDP ASSOCIATE with a
// small client of our own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/strings.hpp"
#include "inbound/local_proxy.hpp"
#include "inbound/tunnel_keeper.hpp"
#include "platform/command_runner.hpp"
#include "support/http_test_server.hpp"
#include "support/q9_tunnel_harness.hpp"

namespace tavro::inbound {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct CurlResult {
    int exit = -1;
    std::string out;
};

CurlResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-q", "-s", "--max-time", "20"});
    auto r = platform::DefaultCommandRunner().Run("curl", args);
    if (!r) return {-1, r.error().message};
    return {r->exitStatus, r->output};
}

// A blocking loopback client for the hand-written exchanges.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port, const char* to = "127.0.0.1", const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &src.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ADD_FAILURE() << "bind";
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void Send(std::string_view data) {
        std::size_t off = 0;
        while (off < data.size()) {
            auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;  // the proxy may close first: that is an answer too
            off += std::size_t(n);
        }
    }
    void Send(const Bytes& b) { Send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
    // Reads `n` bytes, or what arrives before the end or `limit`.
    std::string Read(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[4096];
            auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                reset_ = got < 0;
                closed_ = true;
                break;
            }
            out.append(buf, std::size_t(got));
        }
        return out;
    }
    // Everything until the proxy closes (within `limit`); closed() tells whether it did.
    std::string ReadToEnd(std::chrono::milliseconds limit = 5s) { return Read(std::size_t(-1) / 2, limit); }
    bool closed() const { return closed_; }
    bool reset() const { return reset_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    bool reset_ = false;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes socksConnect(const std::string& host, std::uint16_t port) {
    Bytes b{5, 1, 0, 5, 1, 0, 3, std::uint8_t(host.size())};
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(std::uint8_t(port >> 8));
    b.push_back(std::uint8_t(port & 0xff));
    return b;
}

class LocalProxyTest : public q9::test::TunnelHarness {
  protected:
    void SetUp() override {
        TunnelHarness::SetUp();
        web.Set("/hello", {200, "hello through the proxy"});
    }
    void TearDown() override {
        onTearDown = [this] {
            if (proxy) proxy->Close();
            if (keeper) keeper->Close();
        };
        TunnelHarness::TearDown();
    }

    // The rules: a target per text, DIRECT for any other; every text asked is noted.
    rules::Explanation decide(std::string_view t) {
        std::lock_guard lk(mu);
        asked.emplace_back(t);
        rules::Explanation e;
        auto it = targets.find(std::string(t));
        e.target = it == targets.end() ? rules::Target::Direct : it->second;
        e.fallback = it == targets.end();
        e.ruleKind = "DOMAIN";
        e.section = std::string(t);
        return e;
    }

    void Start(LocalProxyOptions o = {}, std::string listenAt = "127.0.0.1:0") {
        LocalProxyDeps d;
        d.outbound.decide = [this](std::string_view t) { return decide(t); };
        keeper = std::make_shared<TunnelKeeper>(
            [] { return std::shared_ptr<q9::Proxy>(); },
            [this]() -> Result<std::shared_ptr<q9::Proxy>> {
                ++builds;
                if (!server) return fail("no tunnel server");
                return q9::NewProxy("q9wss://dev:token@tunnel.test", server->ListenAddrs(), Options());
            });
        d.outbound.tunnel = [k = keeper] { return k->Get(); };
        if (!names.empty()) {
            d.outbound.resolve = [this](std::string name)
                -> boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> {
                std::vector<boost::asio::ip::address> out;
                if (auto it = names.find(name); it != names.end()) {
                    out.push_back(boost::asio::ip::make_address(it->second));
                }
                if (out.empty()) co_return fail("lookup " + name + ": no such host");
                co_return out;
            };
        }
        d.connections = registry;
        d.events = [this](std::string_view name, ojson data) {
            std::lock_guard lk(mu);
            events.emplace_back(std::string(name), std::move(data));
        };
        if (o.handshakeTimeout == kHandshakeTimeout) o.handshakeTimeout = 500ms;
        proxy = LocalProxy::New(io, std::move(d), std::move(o));
        ASSERT_TRUE(proxy->Listen(listenAt));
        port = proxy->Bound()->port();
    }

    std::string at() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string& host, const std::string& path = "/hello") const {
        return "http://" + host + ":" + std::to_string(web.Port()) + path;
    }
    // The curl arguments that reach `host` through the proxy in one of its four ways.
    std::vector<std::string> via(const std::string& mode, const std::string& host) const {
        if (mode == "socks5h") return {"--socks5-hostname", at(), url(host)};
        if (mode == "socks5") return {"--socks5", at(), url(host)};
        if (mode == "http") return {"--proxy", "http://" + at(), url(host)};
        return {"--proxytunnel", "--proxy", "http://" + at(), url(host)};  // CONNECT
    }

    testing::HttpTestServer web;
    std::shared_ptr<tun::ConnectionRegistry> registry = std::make_shared<tun::ConnectionRegistry>();
    std::shared_ptr<TunnelKeeper> keeper;
    std::shared_ptr<LocalProxy> proxy;
    std::uint16_t port = 0;
    std::mutex mu;
    std::map<std::string, rules::Target> targets;
    std::map<std::string, std::string> names;  // the DIRECT resolver's answers; none: the system's
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, ojson>> events;
    std::atomic<int> builds{0};
};

TEST_F(LocalProxyTest, CurlReachesTheWebServerByTheRules) {
    targets["blocked.localhost"] = rules::Target::Reject;
    targets["127.0.0.2"] = rules::Target::Reject;
    Start();
    struct Case {
        std::string mode, host;
        bool reached;
        std::string status;  // "%{http_code} %{http_connect}" when not reached
    } cases[] = {
        {"socks5h", "localhost", true, ""},
        {"socks5", "127.0.0.1", true, ""},
        {"http", "localhost", true, ""},
        {"connect", "localhost", true, ""},
        {"socks5h", "blocked.localhost", false, "000 000"},
        {"socks5", "127.0.0.2", false, "000 000"},
        {"http", "blocked.localhost", false, "403 000"},
        {"connect", "blocked.localhost", false, "000 403"},
    };
    for (const auto& c : cases) {
        auto args = via(c.mode, c.host);
        args.insert(args.begin(), {"-w", "\n%{http_code} %{http_connect}"});
        auto r = curl(args);
        if (c.reached) {
            EXPECT_EQ(r.exit, 0) << c.mode << " " << c.host << ": " << r.out;
            EXPECT_TRUE(r.out.starts_with("hello through the proxy\n200")) << c.mode << " " << r.out;
        } else {
            EXPECT_FALSE(r.out.starts_with("hello")) << c.mode << " " << c.host;
            EXPECT_TRUE(r.out.ends_with(c.status)) << c.mode << " " << c.host << ": " << r.out;
        }
    }
    // Names were matched as names (no lookup first), addresses as addresses.
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "localhost"), 3);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "127.0.0.1"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "blocked.localhost"), 3);
}

// The service hands in the virtual resolver's side, so a DIRECT name is answered by the direct
// upstream and not by whatever resolver the host has.
TEST_F(LocalProxyTest, DirectNamesAreResolvedByTheResolverHandedIn) {
    names["web.example"] = "127.0.0.1";
    Start();
    for (const std::string mode : {"socks5h", "http", "connect"}) {
        auto r = curl(via(mode, "web.example"));
        EXPECT_EQ(r.out, "hello through the proxy") << mode;
        // "localhost" is known to the system resolver only.
        auto unknown = curl(via(mode, "localhost"));
        EXPECT_FALSE(unknown.out.starts_with("hello")) << mode << ": the system resolver was asked";
    }
}

TEST_F(LocalProxyTest, ForwardedRequestsCarryBodyAndLoseProxyHeaders) {
    Start();
    auto r = curl({"--proxy", "http://" + at(), "-d", "field=value", "-H", "Proxy-Connection: keep-alive",
                   url("localhost")});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(r.out, "hello through the proxy");
    EXPECT_EQ(web.Requests("/hello"), 1);  // in origin form, so the path matched
}

TEST_F(LocalProxyTest, ProxyGoesThroughATunnelOfItsOwnWhileTheVpnIsOff) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    targets["localhost"] = rules::Target::Proxy;
    targets["127.0.0.1"] = rules::Target::Proxy;
    Start();
    for (const std::string mode : {"socks5h", "socks5", "http", "connect"}) {
        auto r = curl(via(mode, mode == "socks5" ? "127.0.0.1" : "localhost"));
        EXPECT_EQ(r.exit, 0) << mode << ": " << r.out;
        EXPECT_EQ(r.out, "hello through the proxy") << mode;
    }
    // One tunnel, built on first use and kept for the next requests.
    EXPECT_EQ(builds.load(), 1);
    EXPECT_TRUE(keeper->HasOwn());
    // Nothing rides on it now, but it was used just now: the sweep keeps it until it is idle.
    keeper->Sweep();
    EXPECT_TRUE(keeper->HasOwn());
    // Once idle, it goes as soon as the last relay has let go of it.
    EXPECT_TRUE(WaitFor([&] {
        keeper->Sweep(std::chrono::steady_clock::now() + TunnelKeeper::kDefaultIdle + 1s);
        return !keeper->HasOwn();
    }));
}

TEST_F(LocalProxyTest, TunnelFailureIsAnsweredNotHung) {
    targets["localhost"] = rules::Target::Proxy;
    Start();  // no tunnel server: building one fails
    auto s = curl({"-w", "%{http_code} %{http_connect}", "--socks5-hostname", at(), url("localhost")});
    EXPECT_NE(s.exit, 0);
    auto h = curl({"-w", "%{http_code}", "--proxy", "http://" + at(), url("localhost")});
    EXPECT_EQ(h.out, "502");
}

TEST_F(LocalProxyTest, ConnectionsAreListedAsLocalAndCanBeClosed) {
    Start();
    {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.Send(socksConnect("localhost", std::uint16_t(web.Port())));
    ASSERT_EQ(c.Read(2), std::string("\x05\x00", 2));
    ASSERT_EQ(c.Read(10).substr(0, 2), std::string("\x05\x00", 2));

    auto list = registry->Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].inbound, "local");
    EXPECT_EQ(list[0].network, "tcp");
    EXPECT_EQ(list[0].host, "localhost");
    EXPECT_EQ(list[0].destination, "localhost:" + std::to_string(web.Port()));
    EXPECT_EQ(list[0].target, "DIRECT");
    EXPECT_EQ(list[0].rule, "MATCH");
    EXPECT_TRUE(list[0].source.starts_with("127.0.0.1:"));

    // Bytes both ways are counted.
    const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";
    c.Send(request);
    const auto answer = c.ReadToEnd();
    EXPECT_TRUE(answer.ends_with("hello through the proxy"));
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(WaitFor([&] {
        auto now = registry->Snapshot();
        return now.size() == 1 && now[0].upload == request.size() && now[0].download == answer.size();
    }));
    }
    // The client's own end finishes the relay and takes it off the list.
    ASSERT_TRUE(WaitFor([&] { return registry->size() == 0; }));
    RawClient held(port);
    held.Send(socksConnect("localhost", std::uint16_t(web.Port())));
    held.Read(12);
    // Closing from the list ends the client's connection.
    auto list = registry->Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(registry->Close(list[0].id));
    held.ReadToEnd();
    EXPECT_TRUE(held.closed());
    EXPECT_TRUE(WaitFor([&] { return registry->size() == 0; }));
}

TEST_F(LocalProxyTest, BadInputEndsThatConnectionOnly) {
    Start();
    const std::string megaLine = "GET http://localhost/" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
    std::string flood = "GET http://localhost/ HTTP/1.1\r\n";
    for (int i = 0; i < 5000; ++i) flood += "X-Flood-" + std::to_string(i) + ": b\r\n";
    struct Case {
        const char* name;
        std::string send;
        std::string answer;  // what the proxy says before it closes
        bool mayReset;       // it may close while the client still sends
    } cases[] = {
        {"silent client", "", "", false},
        {"truncated greeting", "\x05", "", false},
        {"greeting without methods", std::string("\x05\x00", 2), "", false},
        {"SOCKS4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), "", false},
        {"not a protocol", "\x16\x03\x01", "", false},
        {"no acceptable method", "\x05\x01\x80", "\x05\xff", false},
        {"truncated request", std::string("\x05\x01\x00\x05\x01\x00", 6), std::string("\x05\x00", 2), false},
        {"unknown address type", std::string("\x05\x01\x00\x05\x01\x00\x09\x00", 8),
         std::string("\x05\x00\x05\x08", 4), false},
        {"BIND", std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
         std::string("\x05\x00\x05\x07", 4), false},
        {"empty name", std::string("\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50", 10),
         std::string("\x05\x00\x05\x01", 4), false},
        {"port zero", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x00", 13),
         std::string("\x05\x00\x05\x01", 4), false},
        {"request line of a megabyte", megaLine, "HTTP/1.1 431", true},
        {"header flood", flood, "HTTP/1.1 431", true},
        {"header never ends", "GET http://localhost/ HTTP/1.1\r\nHost: x\r\n", "", false},
        {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400", false},
        {"origin-form request", "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400", false},
        {"https absolute URI", "GET https://localhost/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
        {"CONNECT without port", "CONNECT localhost HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
        {"CONNECT port out of range", "CONNECT localhost:70000 HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.connected()) << c.name;
        client.Send(c.send);
        auto got = client.ReadToEnd();
        EXPECT_TRUE(client.closed()) << c.name << ": left open";
        if (c.mayReset && client.reset() && got.empty()) continue;
        EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got.substr(0, 40);
    }
    // The listener is unharmed.
    auto r = curl(via("socks5h", "localhost"));
    EXPECT_EQ(r.out, "hello through the proxy");
}

TEST_F(LocalProxyTest, ConnectionsBeyondTheLimitAreClosedAndTheirPlacesComeBack) {
    LocalProxyOptions o;
    o.maxConnections = 2;
    o.handshakeTimeout = std::chrono::minutes(1);  // the first two stay open for the test
    Start(o);
    auto first = std::make_unique<RawClient>(port);
    RawClient second(port);
    first->Send(Bytes{5, 1, 0});
    second.Send(Bytes{5, 1, 0});
    ASSERT_EQ(first->Read(2), std::string("\x05\x00", 2));
    ASSERT_EQ(second.Read(2), std::string("\x05\x00", 2));
    {
        RawClient third(port);
        third.Send(Bytes{5, 1, 0});
        EXPECT_EQ(third.ReadToEnd(), "");
        EXPECT_TRUE(third.closed());
    }
    // One leaves; a new client is served again.
    first.reset();
    EXPECT_TRUE(WaitFor([&] {
        RawClient again(port);
        again.Send(Bytes{5, 1, 0});
        return again.Read(2) == std::string("\x05\x00", 2);
    }));
}

TEST_F(LocalProxyTest, CredentialsGuardBothProtocols) {
    LocalProxyOptions o;
    o.user = "alice";
    o.password = "s3cret:with colon";
    Start(o);
    struct Case {
        std::string proxyUrl;
        bool reached;
        std::string status;
    } cases[] = {
        {"socks5h://alice:s3cret%3Awith%20colon@" + at(), true, "200"},
        {"socks5h://alice:wrong@" + at(), false, "000"},
        {"socks5h://" + at(), false, "000"},
        {"http://alice:s3cret%3Awith%20colon@" + at(), true, "200"},
        {"http://alice:wrong@" + at(), false, "407"},
        {"http://" + at(), false, "407"},
    };
    for (const auto& c : cases) {
        auto r = curl({"-w", "\n%{http_code}", "--proxy", c.proxyUrl, url("localhost")});
        EXPECT_EQ(r.out.starts_with("hello"), c.reached) << c.proxyUrl << ": " << r.out;
        EXPECT_TRUE(r.out.ends_with(c.status)) << c.proxyUrl << ": " << r.out;
    }
}

TEST_F(LocalProxyTest, RebindsAndReportsWhatCannotBeBound) {
    Start();
    const auto first = *proxy->Bound();
    // The same address again keeps the listener.
    ASSERT_TRUE(proxy->Listen("127.0.0.1:0"));
    EXPECT_EQ(proxy->Bound()->port(), first.port());
    // A new address: the old listener is gone, the new one serves.
    ASSERT_TRUE(proxy->Listen("127.0.0.2:0"));
    port = proxy->Bound()->port();
    EXPECT_FALSE(RawClient(first.port()).connected());
    auto r = curl({"--socks5-hostname", "127.0.0.2:" + std::to_string(port), url("localhost")});
    EXPECT_EQ(r.out, "hello through the proxy");

    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct Case {
        std::string listenAt;
        std::string error;  // part of the event's error text
    } cases[] = {
        {"0.0.0.0:1080", "not loopback"},
        {"192.168.1.10:1080", "not loopback"},
        {"[::]:1080", "not loopback"},
        {taken, "in use"},
        {"127.0.0.1", "bad listen address"},
        {"proxy.example:1080", "must be an IP address"},
        {"127.0.0.1:65536", "bad port"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(proxy->Listen(c.listenAt)) << c.listenAt;
        EXPECT_FALSE(proxy->Bound()) << c.listenAt;
        std::lock_guard lk(mu);
        ASSERT_FALSE(events.empty()) << c.listenAt;
        EXPECT_EQ(events.back().first, "local-proxy-error");
        EXPECT_EQ(events.back().second["listen_at"], c.listenAt);
        EXPECT_NE(events.back().second["error"].get<std::string>().find(c.error), std::string::npos)
            << c.listenAt << ": " << events.back().second["error"];
    }
    ::close(held);
    EXPECT_EQ(events.size(), std::size(cases));
    // A good address afterwards listens again.
    ASSERT_TRUE(proxy->Listen("127.0.0.1:0"));
}

// Router mode in a network namespace of the test's own, with a public and a private address on
// its loopback device: the proxy listens on every address and serves only the private source.
TEST_F(LocalProxyTest, RouterModeServesLocalNetworkSourcesOnly) {
    std::string why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = "unshare: " + std::string(std::strerror(errno));
            return;
        }
        auto& run = platform::DefaultCommandRunner();
        for (auto args : {std::vector<std::string>{"link", "set", "lo", "up"},
                          std::vector<std::string>{"addr", "add", "203.0.113.7/32", "dev", "lo"},
                          std::vector<std::string>{"addr", "add", "192.168.77.7/32", "dev", "lo"}}) {
            auto r = run.Run("ip", args);
            if (!r || r->exitStatus != 0) {
                why = "ip " + args[0] + ": " + (r ? r->output : r.error().message);
                return;
            }
        }
        LocalProxyOptions o;
        o.routerMode = true;
        Start(o, "0.0.0.0:0");
        {
            RawClient lan(port, "192.168.77.7", "192.168.77.7");
            ASSERT_TRUE(lan.connected());
            lan.Send(Bytes{5, 1, 0});
            EXPECT_EQ(lan.Read(2), std::string("\x05\x00", 2));
        }
        // A LAN client may not reach this machine's loopback through the proxy, by address or
        // by name; a loopback client may (the tests above reach their web server so).
        for (const Bytes& request : {Bytes{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80},
                                     socksConnect("localhost", 80), socksConnect("a.LOCALHOST", 80)}) {
            RawClient lan(port, "192.168.77.7", "192.168.77.7");
            lan.Send(request);
            EXPECT_EQ(lan.Read(4), std::string("\x05\x00\x05\x02", 4));
        }
        RawClient outside(port, "192.168.77.7", "203.0.113.7");
        ASSERT_TRUE(outside.connected());
        outside.Send(Bytes{5, 1, 0});
        EXPECT_EQ(outside.ReadToEnd(), "");
        EXPECT_TRUE(outside.closed());
        proxy->Close();
    });
    t.join();  // the namespace goes with the thread's last socket
    if (!why.empty()) GTEST_SKIP() << why;
}

// A UDP echo server on loopback.
class Echo {
  public:
    Echo() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buf[2048];
            for (;;) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n <= 0) return;
                ::sendto(fd_, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~Echo() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

Bytes udpRequest(const Bytes& addr, std::uint16_t port, std::string_view payload) {
    Bytes b{0, 0, 0};
    b.insert(b.end(), addr.begin(), addr.end());
    b.push_back(std::uint8_t(port >> 8));
    b.push_back(std::uint8_t(port & 0xff));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Our own SOCKS5 UDP client: the association over TCP, then datagrams with their headers.
class UdpClient {
  public:
    explicit UdpClient(std::uint16_t proxyPort) : control_(proxyPort) {
        control_.Send(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(control_.Read(2), std::string("\x05\x00", 2));
        auto reply = control_.Read(10);
        ok_ = reply.size() == 10 && reply.substr(0, 4) == std::string("\x05\x00\x00\x01", 4);
        EXPECT_TRUE(ok_) << "reply of " << reply.size() << " bytes";
        if (!ok_) return;
        relay_.sin_family = AF_INET;
        std::memcpy(&relay_.sin_addr, reply.data() + 4, 4);
        std::memcpy(&relay_.sin_port, reply.data() + 8, 2);
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~UdpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    void Send(const Bytes& datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay_),
                 sizeof relay_);
    }
    // Sends one datagram and returns the next answer ("" after 5 s without one).
    std::string Exchange(const Bytes& datagram) {
        Send(datagram);
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return {};
        char buf[2048];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
    }
    // Ends the association the way a client does: by ending its TCP connection.
    void End() { ::shutdown(control_.fd(), SHUT_RDWR); }

  private:
    RawClient control_;
    bool ok_ = false;
    int fd_ = -1;
    sockaddr_in relay_{};
};

const Bytes kLoopback4{1, 127, 0, 0, 1};

TEST_F(LocalProxyTest, UdpAssociateRelaysByTheRules) {
    targets["blocked.localhost"] = rules::Target::Reject;
    Start();
    Echo echo;
    UdpClient u(port);
    ASSERT_TRUE(u.ok());
    const std::uint16_t ep = echo.port();
    const Bytes name{3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
    const Bytes blocked{3, 17, 'b', 'l', 'o', 'c', 'k', 'e', 'd', '.', 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
    // An answer carries the destination as the client named it.
    EXPECT_EQ(u.Exchange(udpRequest(kLoopback4, ep, "ping")), text(udpRequest(kLoopback4, ep, "ping")));
    EXPECT_EQ(u.Exchange(udpRequest(name, ep, "by name")), text(udpRequest(name, ep, "by name")));
    // A refused destination gets nothing; the next allowed datagram's answer is the next answer.
    u.Send(udpRequest(blocked, ep, "no"));
    EXPECT_EQ(u.Exchange(udpRequest(kLoopback4, ep, "again")), text(udpRequest(kLoopback4, ep, "again")));

    // Counted after each datagram is passed on, so the last may trail its answer a little.
    EXPECT_TRUE(WaitFor([&] {
        auto now = registry->Snapshot();
        return !now.empty() && now[0].upload == 9 && now[0].download == 9;
    }));
    auto list = registry->Snapshot();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& c : list) {
        EXPECT_EQ(c.network, "udp");
        EXPECT_EQ(c.inbound, "local");
        EXPECT_EQ(c.target, "DIRECT");
    }
    EXPECT_EQ(list[1].host, "localhost");
    EXPECT_EQ(list[1].upload, 7u);

    // The association ends with its TCP connection.
    u.End();
    EXPECT_TRUE(WaitFor([&] { return registry->size() == 0; }));
}

TEST_F(LocalProxyTest, UdpAssociateThroughTheTunnel) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    targets["127.0.0.1"] = rules::Target::Proxy;
    Start();
    Echo echo;
    UdpClient u(port);
    ASSERT_TRUE(u.ok());
    for (const char* payload : {"first", "second"}) {
        EXPECT_EQ(u.Exchange(udpRequest(kLoopback4, echo.port(), payload)),
                  text(udpRequest(kLoopback4, echo.port(), payload)));
    }
    auto list = registry->Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].target, "PROXY");
    // One association in the tunnel for the destination, reused by the second datagram.
    EXPECT_EQ(Stats()["udp_associates"], 1);
    u.End();
    EXPECT_TRUE(WaitFor([&] { return registry->size() == 0; }));
}

}  // namespace
}  // namespace tavro::inbound
