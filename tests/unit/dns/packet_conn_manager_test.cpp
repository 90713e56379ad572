// The virtual resolver through its endpoint, as the capture engine drives it, against a real
// dnsmasq: DIRECT names resolved, learned and cached, local answers, PROXY names through the
// encrypted upstream, truncated answers asked again over TCP, clients sharing an id, and DNS
// over a TCP flow.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "dns/answer_facts.hpp"
#include "resolver_fixture.hpp"
#include "tun/dns_stream_conn.hpp"

namespace tavro::dns {
namespace {

using testing::Dnsmasq;
using testing::FakeResolver;
using testing::ResolverHarness;
using testing::RulesInForce;

std::string ManyHosts() {
    std::string hosts = "10.1.2.3 direct.test\n10.1.2.4 other.test\n10.9.9.9 ads.test\n";
    for (int i = 1; i <= 40; ++i) hosts += "10.3.0." + std::to_string(i) + " many.test\n";
    return hosts;
}

std::vector<std::string> AddressesOf(const Message& m) {
    std::vector<std::string> out;
    for (const auto& r : m.Answers()) {
        if (r.type == kTypeA || r.type == kTypeAAAA) out.push_back(r.data);
    }
    return out;
}

class ResolverTest : public ::testing::Test {
  protected:
    RulesInForce rules_;
    Dnsmasq dnsmasq_{ManyHosts()};
    std::shared_ptr<FakeResolver> proxy_ = std::make_shared<FakeResolver>();
    ResolverHarness h_;

    void SetUp() override {
        proxy_->addresses["proxy.test"] = "10.5.5.5";
        h_.Start(dnsmasq_.Endpoint(), proxy_);
    }
};

TEST_F(ResolverTest, DirectNameIsAnsweredLearnedAndThenServedFromTheCache) {
    auto conn = h_.NewConn();
    auto a = h_.Ask(*conn, "direct.test", kTypeA, 0x1111);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Id(), 0x1111);
    EXPECT_EQ(AddressesOf(*a), std::vector<std::string>{"10.1.2.3"});
    // Learned before the client could connect: the address now goes the way the name does.
    auto e = rules::Explain("10.1.2.3");
    EXPECT_EQ(e.target, rules::Target::Direct);
    EXPECT_FALSE(e.fallback);
    EXPECT_EQ(e.section, rules::kLearnedDirect);

    // With the upstream gone, the repeat can only come from the cache, under the new id.
    dnsmasq_.Stop();
    auto again = h_.Ask(*conn, "DIRECT.test.", kTypeA, 0x2222);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->Id(), 0x2222);
    EXPECT_EQ(AddressesOf(*again), std::vector<std::string>{"10.1.2.3"});
    conn->Close();
}

TEST_F(ResolverTest, ReverseLookupsAndRejectedNamesAreAnsweredLocally) {
    struct Case {
        std::string name;
        std::uint16_t type;
        std::uint8_t rcode;
        std::string ptr;  // expected PTR target; empty: no record
    } cases[] = {
        {"4.3.2.1.in-addr.arpa", kTypePTR, kRcodeNoError, "host-1-2-3-4.local"},
        {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa", kTypePTR,
         kRcodeNoError, ""},
        {"ads.test", kTypeA, kRcodeNXDomain, ""},
        {"ads.test", kTypeAAAA, kRcodeNXDomain, ""},
        {"ads.test", kTypeHTTPS, kRcodeNXDomain, ""},
    };
    auto conn = h_.NewConn();
    std::uint16_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + TypeName(c.type));
        auto a = h_.Ask(*conn, c.name, c.type, ++id);
        ASSERT_TRUE(a) << a.error().message;
        EXPECT_EQ(a->Id(), id);
        EXPECT_TRUE(a->IsResponse());
        EXPECT_EQ(a->Rcode(), c.rcode);
        auto records = a->Answers();
        if (c.ptr.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].type, kTypePTR);
            EXPECT_EQ(records[0].ttl, 600u);
            EXPECT_EQ(records[0].data, c.ptr);
        }
    }
    // The rejected name was never resolved, so its address (dnsmasq knows it) was not learned.
    EXPECT_TRUE(rules::Explain("10.9.9.9").fallback);
    EXPECT_EQ(h_.manager->Learned().Names(), 0u);
}

TEST_F(ResolverTest, ProxyNamesGoToTheEncryptedUpstream) {
    auto conn = h_.NewConn();
    // An address type the upstream's caches answer.
    auto a = h_.Ask(*conn, "proxy.test", kTypeA, 0x0a0a);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Id(), 0x0a0a);
    EXPECT_EQ(AddressesOf(*a), std::vector<std::string>{"10.5.5.5"});
    auto e = rules::Explain("10.5.5.5");
    EXPECT_EQ(e.target, rules::Target::Proxy);
    EXPECT_EQ(e.section, rules::kLearnedProxy);

    // Types those caches cannot hold, and a name without records of the type, are the client's
    // own message relayed, whatever the upstream's rcode.
    struct Case {
        std::uint16_t type;
        std::uint8_t rcode;
    } cases[] = {{kTypeHTTPS, kRcodeNXDomain}, {kTypeHTTPS, kRcodeNoError}, {kTypeAAAA, kRcodeNoError}};
    std::uint16_t id = 0x0b00;
    for (const auto& c : cases) {
        SCOPED_TRACE(TypeName(c.type));
        proxy_->exchangeRcode = c.rcode;
        auto q = Message::Query("proxy.test", c.type, ++id)->Pack();
        ASSERT_TRUE(h_.Write(*conn, *q));
        auto r = h_.Read(*conn);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->Id(), id);
        EXPECT_EQ(r->Rcode(), c.rcode);
        std::lock_guard lk(proxy_->mu);
        EXPECT_EQ(proxy_->exchanged.back(), *q);
    }
    EXPECT_EQ(proxy_->exchanged.size(), std::size(cases));
}

TEST_F(ResolverTest, TruncatedAnswerIsAskedAgainOverTcp) {
    auto conn = h_.NewConn();
    auto a = h_.Ask(*conn, "many.test", kTypeA, 0x3333);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Id(), 0x3333);
    EXPECT_FALSE(a->Truncated());
    EXPECT_EQ(AddressesOf(*a).size(), 40u);
    EXPECT_EQ(h_.manager->Stats().tcpRetries.load(), 1u);
}

TEST_F(ResolverTest, TwoClientsWithTheSameIdEachGetTheirOwnAnswer) {
    auto first = h_.NewConn();
    auto second = h_.NewConn();
    auto q1 = Message::Query("direct.test", kTypeA, 0x4242)->Pack();
    auto q2 = Message::Query("other.test", kTypeA, 0x4242)->Pack();
    ASSERT_TRUE(h_.Write(*first, *q1));
    ASSERT_TRUE(h_.Write(*second, *q2));
    auto a1 = h_.Read(*first);
    auto a2 = h_.Read(*second);
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(a1->Id(), 0x4242);
    EXPECT_EQ(a2->Id(), 0x4242);
    EXPECT_EQ(AddressesOf(*a1), std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(AddressesOf(*a2), std::vector<std::string>{"10.1.2.4"});
}

TEST_F(ResolverTest, DnsOverATcpFlowIsFramed) {
    auto flow = tun::NewPacketConnToConn(h_.NewConn());
    auto framed = [](const Bytes& m) {
        Bytes out{std::uint8_t(m.size() >> 8), std::uint8_t(m.size())};
        out.insert(out.end(), m.begin(), m.end());
        return out;
    };
    Bytes stream = framed(*Message::Query("direct.test", kTypeA, 0x5151)->Pack());
    auto second = framed(*Message::Query("4.3.2.1.in-addr.arpa", kTypePTR, 0x5252)->Pack());
    stream.insert(stream.end(), second.begin(), second.end());
    // Two messages on one connection, cut where a client's segments might be: inside the first
    // length prefix and inside the second message.
    const std::size_t cuts[] = {0, 1, stream.size() - 5, stream.size()};
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        auto piece = std::span(stream).subspan(cuts[i], cuts[i + 1] - cuts[i]);
        ASSERT_TRUE(h_.Run(flow->WriteAll(piece)));
    }
    // Read back through a small buffer: two framed answers, in whatever order they are ready.
    Bytes got;
    std::map<std::uint16_t, Message> answers;
    std::array<std::uint8_t, 7> buf{};
    while (answers.size() < 2) {
        auto n = h_.Run(flow->Read(buf));
        ASSERT_TRUE(n) << n.error().message;
        ASSERT_GT(*n, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        while (got.size() >= 2 && got.size() >= 2 + (std::size_t(got[0]) << 8 | got[1])) {
            const std::size_t len = std::size_t(got[0]) << 8 | got[1];
            auto m = Message::Parse(std::span(got).subspan(2, len));
            ASSERT_TRUE(m) << m.error().message;
            answers.emplace(m->Id(), *m);
            got.erase(got.begin(), got.begin() + 2 + static_cast<long>(len));
        }
    }
    EXPECT_EQ(AddressesOf(answers.at(0x5151)), std::vector<std::string>{"10.1.2.3"});
    ASSERT_EQ(answers.at(0x5252).Answers().size(), 1u);
    EXPECT_EQ(answers.at(0x5252).Answers()[0].data, "host-1-2-3-4.local");
    flow->Close();
}

}  // namespace
}  // namespace tavro::dns
