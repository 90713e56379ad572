// The encrypted upstream's small decisions: where a server text is dialled and verified, how
// long PROXY answers are kept, and responses rebuilt from stored addresses.
#include <gtest/gtest.h>

#include "dns/dot_response.hpp"
#include "dns/dot_server.hpp"

namespace tavro::dns {
namespace {

TEST(DoTServer, PortDefaultsTo853AndIPv6IsBracketed) {
    struct Case {
        const char* in;
        const char* address;
        const char* host;
        const char* port;
        const char* serverName;
    } cases[] = {
        {"8.8.4.4", "8.8.4.4:853", "8.8.4.4", "853", "8.8.4.4"},
        {"8.8.4.4:8853", "8.8.4.4:8853", "8.8.4.4", "8853", "8.8.4.4"},
        {"dns.example", "dns.example:853", "dns.example", "853", "dns.example"},
        {"dns.example:853", "dns.example:853", "dns.example", "853", "dns.example"},
        {"2001:db8::1", "[2001:db8::1]:853", "2001:db8::1", "853", "2001:db8::1"},
        {"[2001:db8::1]:8853", "[2001:db8::1]:8853", "2001:db8::1", "8853", "2001:db8::1"},
        {"[2001:db8::1]", "[2001:db8::1]:853", "2001:db8::1", "853", "2001:db8::1"},
        {"dns.example:", "dns.example:853", "dns.example", "853", "dns.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto s = ParseDoTServer(c.in);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.serverName, c.serverName);
    }
}

TEST(DoTResponse, ProxyTtlsAreKeptBetweenAnHourAndADay) {
    struct Case {
        std::uint32_t in, out;
    } cases[] = {{0, 3600}, {30, 3600}, {3600, 3600}, {7200, 7200},
                 {86400, 86400}, {172800, 86400}, {0xffffffffu, 86400}};
    for (const auto& c : cases) EXPECT_EQ(ClampProxyTtl(c.in), c.out) << c.in;
}

TEST(DoTResponse, RebuiltResponsesCarryOnlyAddressesOfTheAskedType) {
    const std::vector<std::string> stored = {"10.0.0.1", "fd00::1", "not-an-address", "10.0.0.2"};
    struct Case {
        std::uint16_t qtype;
        std::vector<std::string> want;
    } cases[] = {
        {kTypeA, {"10.0.0.1", "10.0.0.2"}},
        // An IPv4 address stored for an AAAA name is answered in its mapped form.
        {kTypeAAAA, {"::ffff:10.0.0.1", "fd00::1", "::ffff:10.0.0.2"}},
        {kTypeHTTPS, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(TypeName(c.qtype));
        auto wire = buildDNSResponse("Host.Example", c.qtype, stored, 3600);
        ASSERT_TRUE(wire) << wire.error().message;
        auto m = Message::Parse(*wire);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->IsResponse());
        EXPECT_EQ(m->Rcode(), kRcodeNoError);
        auto q = m->FirstQuestion();
        ASSERT_TRUE(q);
        EXPECT_EQ(q->name, "Host.Example");
        EXPECT_EQ(q->type, c.qtype);
        std::vector<std::string> got;
        for (const auto& r : m->Answers()) {
            EXPECT_EQ(r.ttl, 3600u);
            EXPECT_EQ(r.type, c.qtype);
            got.push_back(r.data);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(AnswerAddresses(*m), c.want);
    }
}

TEST(DoTResponse, AnswerTtlIsTheSmallestOfEveryAnswerRecordUpToADay) {
    auto q = Message::Query("x.example", kTypeA, 7);
    ASSERT_TRUE(q);
    auto m = Message::ReplyTo(*q);
    EXPECT_EQ(AnswerTtl(m), 86400u);  // no records: a day
    ASSERT_TRUE(m.AddAnswer("x.example", kTypeCNAME, 40, "y.example"));
    ASSERT_TRUE(m.AddAnswer("y.example", kTypeA, 300, "10.0.0.1"));
    EXPECT_EQ(AnswerTtl(m), 40u);  // the CNAME counts too
}

}  // namespace
}  // namespace tavro::dns
