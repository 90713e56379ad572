// What the virtual resolver trusts of the direct upstream and of its clients, against a
// stand-in upstream the test controls: forged answers (wrong source, wrong question) and
// hostile bytes are dropped and counted, ids and source ports cannot be predicted, and a
// client's hostile queries or a flood of them are refused without harm.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <set>
#include <stdexcept>

#include "resolver_fixture.hpp"

namespace tavro::dns {
namespace {

using testing::ResolverHarness;
using testing::RulesInForce;
namespace asio = boost::asio;
using asio::ip::udp;

// Queries and answers no parser may trust.
std::vector<std::pair<std::string, Bytes>> HostileMessages() {
    const Bytes header = {0xab, 0xcd, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto with = [&](std::initializer_list<std::uint8_t> tail, std::uint8_t flags = 0x01) {
        Bytes b = header;
        b[2] = flags;
        b.insert(b.end(), tail);
        return b;
    };
    Bytes longName = header;
    for (int i = 0; i < 10; ++i) {  // ten 63-byte labels: far over 255 bytes
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'a');
    }
    longName.insert(longName.end(), {0, 0, 1, 0, 1});
    return {
        {"empty", {}},
        {"short header", {0xab, 0xcd, 0x01}},
        {"question count lies", header},
        {"compression loop", with({0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01})},
        {"pointer out of range", with({0xc0, 0xff, 0x00, 0x01, 0x00, 0x01})},
        {"truncated question", with({3, 'a', 'b', 'c', 0, 0x00})},
        {"oversized name", longName},
        {"label past the end", with({40, 'a', 'b'})},
    };
}

// The direct upstream's stand-in: a loopback socket whose queries the test answers by hand.
struct FakeUpstream {
    asio::io_context io;
    udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    FakeUpstream() {
        // A query that never comes fails the test instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    udp::endpoint Endpoint() const { return sock.local_endpoint(); }
    // One query and where it came from.
    std::pair<Message, udp::endpoint> Receive() {
        std::vector<std::uint8_t> buf(4096);
        udp::endpoint from;
        socklen_t len = sizeof(sockaddr_in);
        // The plain call, so the receive time-out holds (asio's own would wait on).
        const auto n = ::recvfrom(sock.native_handle(), buf.data(), buf.size(), 0, from.data(), &len);
        if (n < 0) throw std::runtime_error("no query reached the upstream");
        auto m = Message::Parse(std::span(buf).first(std::size_t(n)));
        if (!m) throw std::runtime_error("the upstream got an unreadable query");
        return {*m, from};
    }
    static Bytes Answer(const Message& query, std::string_view ip, std::string_view owner = {}) {
        Message reply = Message::ReplyTo(query);
        const auto q = query.FirstQuestion();
        (void)reply.AddAnswer(Fqdn(owner.empty() ? q->name : owner), kTypeA, 60, ip);
        return *reply.Pack();
    }
};

TEST(ResolverUpstream, ForgedAndHostileAnswersAreDroppedAndTheRealOneDelivered) {
    RulesInForce rules;
    FakeUpstream up;
    ResolverHarness h;
    h.Start(up.Endpoint());
    auto conn = h.NewConn();
    auto q = Message::Query("real.test", kTypeA, 77)->Pack();
    ASSERT_TRUE(h.Write(*conn, *q));
    auto [query, client] = up.Receive();

    // Another sender that guessed the id and the port.
    udp::socket stranger(up.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    stranger.send_to(asio::buffer(FakeUpstream::Answer(query, "6.6.6.6")), client);
    // The upstream's address, but the answer to another question.
    Message otherName = *Message::Query("evil.test", kTypeA, query.Id());
    up.sock.send_to(asio::buffer(FakeUpstream::Answer(otherName, "6.6.6.7")), client);
    Message otherType = *Message::Query("real.test", kTypeAAAA, query.Id());
    up.sock.send_to(asio::buffer(*Message::ReplyTo(otherType).Pack()), client);
    // An id nobody asked with.
    Message unknown = *Message::Query("real.test", kTypeA, std::uint16_t(query.Id() + 1));
    up.sock.send_to(asio::buffer(FakeUpstream::Answer(unknown, "6.6.6.8")), client);
    const auto hostile = HostileMessages();
    for (const auto& [what, bytes] : hostile) up.sock.send_to(asio::buffer(bytes), client);
    // The real answer comes last; a letter case or a trailing dot of difference is no forgery.
    up.sock.send_to(asio::buffer(FakeUpstream::Answer(query, "10.0.0.7", "REAL.TEST.")), client);

    auto a = h.Read(*conn);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Id(), 77);
    ASSERT_EQ(a->Answers().size(), 1u);
    EXPECT_EQ(a->Answers()[0].data, "10.0.0.7");
    const auto& s = h.manager->Stats();
    EXPECT_EQ(s.forgedAnswers.load(), 3u);
    EXPECT_EQ(s.unknownIds.load(), 1u);
    EXPECT_EQ(s.badAnswers.load(), hostile.size());
    EXPECT_TRUE(rules::Explain("6.6.6.6").fallback);
    EXPECT_TRUE(rules::Explain("6.6.6.7").fallback);
}

TEST(ResolverUpstream, QueryIdsAreRandomAndSourcePortsChange) {
    RulesInForce rules;
    FakeUpstream up;
    ResolverHarness h;
    PacketConnManager::Options o;
    o.subscriberLife = std::chrono::seconds(120);  // every query stays in flight for the test
    h.Start(up.Endpoint(), nullptr, o);
    auto conn = h.NewConn();
    // Enough queries that some socket must have carried its share and been replaced.
    const std::size_t n = PacketConnManager::kSocketPool * PacketConnManager::kQueriesPerSocket + 50;
    std::vector<std::uint16_t> ids;
    std::set<unsigned short> ports;
    for (std::size_t i = 0; i < n; ++i) {
        auto q = Message::Query("n" + std::to_string(i) + ".test", kTypeA, 1)->Pack();
        ASSERT_TRUE(h.Write(*conn, *q));
        auto [query, from] = up.Receive();
        ids.push_back(query.Id());
        ports.insert(from.port());
    }
    EXPECT_GT(ports.size(), PacketConnManager::kSocketPool);
    // No two queries in flight share an id, and the ids follow no sequence.
    EXPECT_EQ(std::set<std::uint16_t>(ids.begin(), ids.end()).size(), ids.size());
    std::size_t steps = 0;
    for (std::size_t i = 1; i < ids.size(); ++i) steps += ids[i] == std::uint16_t(ids[i - 1] + 1);
    EXPECT_LT(steps, 5u);
}

TEST(ResolverUpstream, HostileQueriesAndFloodsAreRefusedAndCounted) {
    RulesInForce rules;
    FakeUpstream up;
    ResolverHarness h;
    h.Start(up.Endpoint());
    auto conn = h.NewConn();
    const auto hostile = HostileMessages();
    for (const auto& [what, bytes] : hostile) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(h.Write(*conn, bytes));
    }
    EXPECT_EQ(h.manager->Stats().badQueries.load(), hostile.size());

    // A client that writes and never reads: its queue holds 100 answers, the rest are dropped.
    const std::size_t flood = PacketConn::kQueueSize + 50;
    for (std::size_t i = 0; i < flood; ++i) {
        auto q = Message::Query("4.3.2.1.in-addr.arpa", kTypePTR, std::uint16_t(i))->Pack();
        ASSERT_TRUE(h.Write(*conn, *q));
    }
    EXPECT_EQ(h.manager->Stats().repliesDropped.load(), 50u);
    for (std::size_t i = 0; i < PacketConn::kQueueSize; ++i) {
        auto a = h.Read(*conn);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Id(), i);
    }
}

}  // namespace
}  // namespace tavro::dns
