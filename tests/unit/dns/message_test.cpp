// The DNS codec against hand-made wire bytes: what it reads from a real answer, what it builds,
// and that hostile bytes are refused rather than trusted.
#include "dns/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::dns {
namespace {

// Header, question example.com/A, a CNAME and an A answer (with compression pointers), and an
// EDNS OPT record whose TTL field is 0.
Bytes SampleAnswer() {
    // Compression pointers are absolute offsets from the start of the message, so adding or
    // removing a byte before a target breaks them. 0xc00c names offset 12, right after the header;
    // 0xc029 names offset 41, the CNAME's data: 12 header + 17 question + 12 bytes of record
    // fields.
    return {
        0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
        // question: example.com A IN
        7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0x00, 0x01, 0x00, 0x01,
        // answer 1: example.com CNAME www.example.com, TTL 300
        0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x06,
        3, 'w', 'w', 'w', 0xc0, 0x0c,
        // answer 2: www.example.com A 93.184.216.34, TTL 120
        0xc0, 0x29, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 93, 184, 216, 34,
        // OPT: root, type 41, udp 1232, ttl 0, rdlen 0
        0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
}

TEST(DnsMessage, ReadsAnAnswerAndPacksItBackWithANewId) {
    auto m = Message::Parse(SampleAnswer());
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->Id(), 0x1234);
    EXPECT_TRUE(m->IsResponse());
    EXPECT_FALSE(m->Truncated());
    EXPECT_EQ(m->Rcode(), kRcodeNoError);
    auto q = m->FirstQuestion();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "example.com");
    EXPECT_EQ(q->type, kTypeA);
    auto answers = m->Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].type, kTypeCNAME);
    // The record holds only the label www and a pointer to offset 12, so the full name shows that
    // the parser follows pointers inside record data too.
    EXPECT_EQ(answers[0].data, "www.example.com");
    // This owner takes two jumps: to offset 41 for www, then from there to offset 12 for
    // example.com.
    EXPECT_EQ(answers[1].owner, "www.example.com");
    EXPECT_EQ(answers[1].data, "93.184.216.34");
    EXPECT_EQ(answers[1].ttl, 120u);
    // The OPT pseudo-record's TTL field counts.
    EXPECT_EQ(m->MinTtl(), 0u);

    m->SetId(0xbeef);
    auto packed = m->Pack();
    ASSERT_TRUE(packed);
    auto again = Message::Parse(*packed);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Id(), 0xbeef);
    EXPECT_EQ(again->Answers().size(), 2u);
    // Still 0 rather than 120, so the OPT record must have survived the repacking along with the
    // two answers.
    EXPECT_EQ(again->MinTtl(), 0u);
}

TEST(DnsMessage, WireIdIsReadAndWrittenInPlace) {
    Bytes b = SampleAnswer();
    EXPECT_EQ(WireId(b), 0x1234);
    // The id is the first two octets, high byte first, so 0xa5c3 is stored as a5 c3. The length
    // stays the same, which keeps every compression offset valid.
    SetWireId(b, 0xa5c3);
    auto m = Message::Parse(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Id(), 0xa5c3);
}

TEST(DnsMessage, HostileBytesAreRefused) {
    // Id 1, recursion desired, one question and no records. Tails appended to it start at offset
    // 12, which is why c0 0c there points to itself.
    Bytes header = {0, 1, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    auto with = [&](std::vector<std::uint8_t> tail) {
        Bytes b = header;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        const char* what;
        Bytes wire;
    };
    std::vector<Case> cases = {
        {"shorter than a header", {0, 1, 2}},
        {"question count that lies", header},
        {"truncated name", with({7, 'e', 'x', 'a'})},
        {"pointer to itself", with({0xc0, 0x0c, 0, 1, 0, 1})},
        {"pointer past the end", with({0xc0, 0xff, 0, 1, 0, 1})},
        {"label longer than 63", with({64})},
        {"question without type and class", with({1, 'a', 0})},
    };
    // A name longer than 255 octets.
    Bytes longName;
    // Each label is legal at 60 octets, so only the total can be at fault: 5 * 61 + 1 for the root
    // = 306. Four labels would make 245 and fit.
    for (int i = 0; i < 5; ++i) {
        longName.push_back(60);
        longName.insert(longName.end(), 60, 'a');
    }
    // The root label, then type A and class IN, so the question is complete apart from its length.
    longName.insert(longName.end(), {0, 0, 1, 0, 1});
    cases.push_back({"name over 255 octets", with(longName)});
    cases.push_back({"longer than any message", Bytes(kMaxMessage + 1, 0)});
    for (const auto& c : cases) {
        // The label identifies the failing case, and a non-fatal check lets the remaining cases
        // run.
        EXPECT_FALSE(Message::Parse(c.wire)) << c.what;
    }
}

TEST(DnsMessage, BuildsAQueryAndALocalReply) {
    auto q = Message::Query("Example.COM", kTypeAAAA, 77);
    ASSERT_TRUE(q);
    auto wire = q->Pack();
    ASSERT_TRUE(wire);
    auto parsed = Message::Parse(*wire);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->IsResponse());
    EXPECT_EQ(parsed->Id(), 77);
    EXPECT_EQ(parsed->FirstQuestion()->name, "Example.COM");

    Message r = Message::ReplyTo(*parsed);
    ASSERT_TRUE(r.AddAnswer("Example.COM", kTypeAAAA, 600, "2001:db8::1"));
    ASSERT_TRUE(r.AddAnswer("4.3.2.1.in-addr.arpa", kTypePTR, 600, "host-1-2-3-4.local."));
    // An unsupported type and unparsable address text are both reported by the return value; the
    // count of two answers below shows that neither leaves a record behind.
    EXPECT_FALSE(r.AddAnswer("x", kTypeMX, 1, "y"));
    EXPECT_FALSE(r.AddAnswer("x", kTypeA, 1, "not-an-address"));
    auto rw = r.Pack();
    ASSERT_TRUE(rw);
    auto back = Message::Parse(*rw);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->IsResponse());
    EXPECT_EQ(back->Id(), 77);
    EXPECT_EQ(back->QuestionCount(), 1u);
    auto ans = back->Answers();
    ASSERT_EQ(ans.size(), 2u);
    EXPECT_EQ(ans[0].data, "2001:db8::1");
    // Given with a trailing dot, read back without one: parsed names are in the undotted form.
    EXPECT_EQ(ans[1].data, "host-1-2-3-4.local");
    // A refused record that had slipped in would pull this down to its TTL of 1.
    EXPECT_EQ(back->MinTtl(), 600u);

    // 300 octets in one label breaks both the 63-octet label limit and the 255-octet name limit.
    EXPECT_FALSE(Message::Query(std::string(300, 'a'), kTypeA, 1));
}

TEST(DnsMessage, NamesAndTypes) {
    EXPECT_EQ(TypeName(kTypeA), "A");
    EXPECT_EQ(TypeName(kTypeHTTPS), "HTTPS");
    EXPECT_EQ(TypeName(65000), "TYPE65000");
    EXPECT_EQ(Fqdn("a.b"), "a.b.");
    EXPECT_EQ(Fqdn("a.b."), "a.b.");
    // The root is the edge case: its dotted form is a lone dot, and StripDot turns that back into
    // the empty string.
    EXPECT_EQ(Fqdn(""), ".");
    EXPECT_EQ(StripDot("a.b."), "a.b");
    EXPECT_EQ(StripDot("."), "");
}

}  // namespace
}  // namespace tavro::dns
