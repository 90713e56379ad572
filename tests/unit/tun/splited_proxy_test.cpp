// The split dispatcher's decisions: the virtual resolver before any rule, REJECT without a socket,
// DIRECT through the direct dialer, PROXY without a tunnel refused, and the route it reports.
#include "tun/splited_proxy.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

namespace tavro::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

FlowMetadata Flow(FlowMetadata::Network n, const std::string& ip, std::uint16_t port) {
    FlowMetadata m;
    m.network = n;
    m.dstIP = asio::ip::make_address(ip);
    m.dstPort = port;
    m.sourceAddr = "198.18.0.1:40000";
    m.targetAddr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    return m;
}

// The DNS side's stand-in: keeps what it was sent and answers each message with "re:" + it.
class RecordingDns final : public net::DatagramConn {
  public:
    // Answers leave in the order they were queued. An empty queue is an error and not a wait, so a
    // query that never arrived fails the test instead of hanging it.
    asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
        if (answers.empty()) co_return fail("nothing to read");
        auto a = answers.front();
        answers.pop_front();
        std::copy(a.begin(), a.end(), buf.begin());
        co_return Datagram{a.size(), udp::endpoint(asio::ip::make_address("198.18.0.2"), 53)};
    }
    // The answer is queued during the write itself, so a read that follows a write always finds
    // one.
    asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> d,
                                                 const udp::endpoint& to) override {
        sentTo.push_back(to);
        answers.push_back("re:" + std::string(d.begin(), d.end()));
        co_return d.size();
    }
    void Close() override { closed = true; }
    std::deque<std::string> answers;
    std::vector<udp::endpoint> sentTo;
    bool closed = false;
};

// The tests steer the dispatcher through target and check it through decisions, the number of
// times the rules were asked.
struct SplitFixture : ::testing::Test {
    asio::io_context io;
    int decisions = 0;
    std::shared_ptr<RecordingDns> dns = std::make_shared<RecordingDns>();
    rules::Target target = rules::Target::Reject;

    // The callbacks capture the fixture and read target at each call, so a test can change it
    // after Make. The dispatcher gets a null proxy, which is why PROXY flows have no tunnel to go
    // through.
    SplitedProxy Make() {
        SplitDeps deps;
        deps.decide = [this](std::string_view) {
            ++decisions;
            rules::Explanation e;
            e.target = target;
            e.fallback = false;
            e.ruleKind = "IP-CIDR";
            e.section = "127.0.0.0/8";
            return e;
        };
        // The same object is handed out each time, so a test can compare it by pointer and look at
        // what it received.
        deps.newDnsConn = [this]() -> Result<std::shared_ptr<net::DatagramConn>> { return dns; };
        return SplitedProxy(nullptr, deps);
    }

    // Runs one coroutine to its end on the test's own thread. An io_context that has run out of
    // work stays stopped, so without restart a second call would return from run at once and block
    // forever in get. An exception from the coroutine comes out of get.
    template <class T>
    T Run(asio::awaitable<T> a) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        io.restart();
        io.run();
        return f.get();
    }
};

TEST_F(SplitFixture, TheVirtualResolverTakesEveryPortBeforeAnyRule) {
    auto split = Make();
    for (std::uint16_t port : {53, 5353}) {
        auto u = Run(split.DialUDP(Flow(FlowMetadata::Network::UDP, "198.18.0.2", port)));
        ASSERT_TRUE(u);
        // For UDP the caller gets the DNS connection itself, with no wrapper around it.
        EXPECT_EQ(u->conn, dns);
        EXPECT_EQ(u->route.target, "DNS");
    }
    // Over TCP each length-prefixed message goes to 198.18.0.2:53 without its prefix, and each
    // answer comes back with one.
    auto t = Run(split.DialContext(Flow(FlowMetadata::Network::TCP, "198.18.0.2", 53),
                                   std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    ASSERT_TRUE(t);
    const std::string query = "\x12\x34query";
    // The length argument keeps the zero byte, which would otherwise end the literal. The query
    // has 7 bytes, so the frame is 00 07 and the query, 9 bytes in all; one size byte is enough
    // for messages under 256 bytes.
    const std::string framed = std::string("\0", 1) + char(query.size()) + query;
    ASSERT_TRUE(Run(t->conn->WriteAll(std::span(reinterpret_cast<const std::uint8_t*>(framed.data()),
                                                 framed.size()))));
    std::array<std::uint8_t, 64> buf{};
    // One read brings the prefix and the payload together: the answer is 3 + 7 = 10 bytes, so 12
    // arrive, starting with 00 0a.
    auto n = Run(t->conn->Read(buf));
    ASSERT_TRUE(n);
    const std::string answer = "re:" + query;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)),
              std::string("\0", 1) + char(answer.size()) + answer);
    EXPECT_EQ(dns->sentTo.back(), udp::endpoint(asio::ip::make_address("198.18.0.2"), 53));
    t->conn->Close();
    // Closing the TCP side has to close the DNS connection under it too.
    EXPECT_TRUE(dns->closed);
    // Neither the two UDP flows nor the TCP one reached the rules, although the fixture's default
    // target would have rejected them.
    EXPECT_EQ(decisions, 0);
}

TEST_F(SplitFixture, TargetsDecideWhereAFlowGoes) {
    // Port 0 lets the system pick a free port. Nothing here calls accept: the kernel completes the
    // handshake from the listen backlog, which is enough for a dial to succeed.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
    // A function and not a value, so each dial gets its full five seconds from its own start.
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    auto split = Make();

    target = rules::Target::Reject;
    // The listener is up, so this failure can only come from the rule and not from a refused
    // connection.
    auto r = Run(split.DialContext(Flow(FlowMetadata::Network::TCP, "127.0.0.1", port), deadline()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message, "connection rejected");
    EXPECT_EQ(r.error().route.target, "REJECT");
    auto ru = Run(split.DialUDP(Flow(FlowMetadata::Network::UDP, "127.0.0.1", 9)));
    ASSERT_FALSE(ru);
    EXPECT_EQ(ru.error().error.message, "connection rejected");

    target = rules::Target::Proxy;
    auto p = Run(split.DialContext(Flow(FlowMetadata::Network::TCP, "127.0.0.1", port), deadline()));
    ASSERT_FALSE(p);
    // A refused flow still reports the route that was chosen for it.
    EXPECT_EQ(p.error().route.target, "PROXY");

    target = rules::Target::Direct;
    auto d = Run(split.DialContext(Flow(FlowMetadata::Network::TCP, "127.0.0.1", port), deadline()));
    ASSERT_TRUE(d) << d.error().error.message;
    EXPECT_EQ(d->route.target, "DIRECT");
    // The rule text joins the kind and the section of the explanation with a comma.
    EXPECT_EQ(d->route.rule, "IP-CIDR,127.0.0.0/8");
    EXPECT_GE(d->conn->NativeHandle(), 0);  // a kernel socket: the relay may splice it

    // DIRECT UDP: the flow's datagrams reach the destination and its answers come back from it.
    auto du = Run(split.DialUDP(Flow(FlowMetadata::Network::UDP, "127.0.0.1", echo.local_endpoint().port())));
    ASSERT_TRUE(du) << du.error().error.message;
    const std::string hello = "hello";
    ASSERT_TRUE(Run(du->conn->WriteTo(
        std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()),
        echo.local_endpoint())));
    std::array<char, 16> got{};
    udp::endpoint from;
    // The sender's address is kept because the reply must go to the flow's own socket, whose port
    // is known only from the datagram.
    const auto n = echo.receive_from(asio::buffer(got), from);
    echo.send_to(asio::buffer(got.data(), n), from);
    std::array<std::uint8_t, 16> back{};
    auto reply = Run(du->conn->ReadFrom(back));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, echo.local_endpoint());
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(reply->size)), hello);
    du->conn->Close();
    d->conn->Close();
    // Closing can leave handlers ready to run. Poll runs those without waiting for new work, and
    // restart is needed first because the last Run left the context stopped.
    io.restart();
    io.poll();
    // Two rejected flows, one for the proxy and two direct ones: each dial asks the rules exactly
    // once.
    EXPECT_EQ(decisions, 5);
}

}  // namespace
}  // namespace tavro::tun
