/*
 * Checks the SOCKS5 byte formats with no I/O: each test hands literal bytes or address text to the
 * codec and compares the outcome. On the sending side, text goes through parseAddr and the result
 * feeds EncodeRequest and buildUDPHeader, which write the host as a name even when it is an IP
 * literal. On the receiving side, ParseReply and ParseUdpHeader have three outcomes: an error for
 * bytes that can't be valid, an empty optional while more bytes are needed, and a value whose size
 * tells where the following data starts. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "q9/codec/socks5.hpp"
#include "unit/q9/hex.hpp"

namespace tavro::q9 {
namespace {

using test::Bytes;
using test::Cat;
using test::Hex;

TEST(Socks5CodecTest, ConnectAndUdpHeaderForIPv4Destination) {
    auto addr = parseAddr("8.8.8.8:53");
    ASSERT_TRUE(addr);
    EXPECT_EQ(*addr, (Socks5Addr{"8.8.8.8", 53}));
    EXPECT_EQ(EncodeRequest(Socks5Command::Connect, *addr),
              Hex("05 01 00 03 07 38 2E 38 2E 38 2E 38 00 35"));
    EXPECT_EQ(EncodeRequest(Socks5Command::UdpAssociate, *addr),
              Hex("05 03 00 03 07 38 2E 38 2E 38 2E 38 00 35"));
    // The UDP header swaps the request's first three bytes for two reserved zeros and a fragment
    // number of 0. Its size here is 4 + 1 + 7 + 2 = 14 bytes.
    auto header = buildUDPHeader(*addr);
    EXPECT_EQ(header, Hex("00 00 00 03 07 38 2E 38 2E 38 2E 38 00 35"));
    // A 100-byte datagram leaves as 114 bytes: header, then the payload with no length field.
    std::vector<std::uint8_t> payload(100, 0x42);
    EXPECT_EQ(Cat(header, payload).size(), 114u);
}

TEST(Socks5CodecTest, ConnectAndUdpHeaderForIPv6Destination) {
    auto addr = parseAddr("[2001:db8::1]:443");
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->host, "2001:db8::1");
    // The brackets belong to the text form only: the length byte 0B counts the 11 characters of
    // "2001:db8::1", and 01 BB is port 443.
    EXPECT_EQ(EncodeRequest(Socks5Command::Connect, *addr),
              Cat(Cat(Hex("05 01 00 03 0B"), Bytes("2001:db8::1")), Hex("01 BB")));
    EXPECT_EQ(buildUDPHeader(*addr),
              Cat(Cat(Hex("00 00 00 03 0B"), Bytes("2001:db8::1")), Hex("01 BB")));
}

TEST(Socks5CodecTest, ParseAddrTable) {
    struct Case {
        std::string text;
        std::string error;  // empty: parses
        // The default lets the failing rows leave this field out; it is compared only when error
        // is empty.
        Socks5Addr want = {};
    };
    // Port text may carry a sign: "+7" parses as 7, and "-1" is read as a number and then refused
    // by the range check, while "5x" and an empty port are not numbers at all. An empty host and
    // port 0 are both accepted.
    const Case cases[] = {
        {"example.com:80", "", {"example.com", 80}},
        {"[::1]:0", "", {"::1", 0}},
        {":53", "", {"", 53}},
        {"h:65535", "", {"h", 65535}},
        {"h:+7", "", {"h", 7}},
        {"8.8.8.8", "address 8.8.8.8: missing port in address"},
        {"2001:db8::1:443", "address 2001:db8::1:443: too many colons in address"},
        {"[::1", "address [::1: missing ']' in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"[::1]x:5", "address [::1]x:5: missing port in address"},
        {"[::1]:5:6", "address [::1]:5:6: too many colons in address"},
        {"a]:5", "address a]:5: unexpected ']' in address"},
        {"h:", "invalid port \"\""},
        {"h:http", "invalid port \"http\""},
        {"h:5x", "invalid port \"5x\""},
        // Ports beyond 16 bits would otherwise silently name another port.
        {"h:65536", "port out of range: 65536"},
        {"h:-1", "port out of range: -1"},
        {std::string(256, 'a') + ":1", "host name too long: 256 bytes"},
    };
    for (const auto& c : cases) {
        auto r = parseAddr(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(*r, c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    // The longest name that fits the length byte.
    auto longest = parseAddr(std::string(255, 'a') + ":1");
    ASSERT_TRUE(longest);
    // Index 4 is the length byte, after version, command, reserved byte and address type. One more
    // character would need 256, which a byte can't hold, hence the "host name too long" row above.
    EXPECT_EQ(EncodeRequest(Socks5Command::Connect, *longest)[4], 255);
}

TEST(Socks5CodecTest, MethodChoice) {
    EXPECT_EQ(*ParseMethodChoice(Hex("05 00")), 0);
    // Any method but FF is taken, and nothing method-specific follows.
    EXPECT_EQ(*ParseMethodChoice(Hex("05 02")), 2);
    EXPECT_EQ(ParseMethodChoice(Hex("05 FF")).error().message, "bad method");
    EXPECT_EQ(ParseMethodChoice(Hex("04 00")).error().message, "bad version");
    // A lone version byte is an error here, not an "incomplete" result as in ParseReply, so the
    // caller must have both bytes before parsing.
    EXPECT_FALSE(ParseMethodChoice(Hex("05")));
}

TEST(Socks5CodecTest, RepliesOfEveryAddressType) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint8_t code;
        std::string host;
        std::uint16_t port;
    };
    // The sizes differ by address type: 4 + 4 + 2 = 10 bytes for IPv4, 4 + 1 + 4 + 2 = 11 for
    // "host", 4 + 16 + 2 = 22 for IPv6 and 7 for an empty name. The row with code 5 shows that a
    // refusal still parses; judging the code is left to the caller.
    const Case cases[] = {
        {Hex("05 00 00 01 7F 00 00 01 1F 90"), 0, "127.0.0.1", 8080},
        {Cat(Hex("05 05 00 03 04"), Cat(Bytes("host"), Hex("00 50"))), 5, "host", 80},
        {Hex("05 00 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB"), 0,
         "2001:db8::1", 443},
        {Hex("05 00 00 03 00 00 00"), 0, "", 0},
    };
    for (const auto& c : cases) {
        // Bytes after the reply belong to the stream and are left alone.
        auto withData = Cat(c.bytes, Hex("DE AD"));
        auto r = ParseReply(withData);
        // The outer check rules out a malformed reply, the inner one an incomplete reply.
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->code, c.code);
        EXPECT_EQ((*r)->boundHost, c.host);
        EXPECT_EQ((*r)->boundPort, c.port);
        EXPECT_EQ((*r)->size, c.bytes.size());
        EXPECT_EQ(*ReplyLength(c.bytes), c.bytes.size());
        // Each proper prefix, the empty one included, must count as incomplete and not as an
        // error, or a reply cut across reads would fail the connection.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            auto part = ParseReply(std::span(c.bytes).first(n));
            ASSERT_TRUE(part) << n;
            EXPECT_FALSE(*part) << "prefix of " << n << " bytes parsed as a reply";
        }
    }
    EXPECT_EQ(ParseReply(Hex("04 00 00 01 00 00 00 00 00 00")).error().message, "bad version");
    EXPECT_EQ(ParseReply(Hex("05 00 00 02 00 00 00 00 00 00")).error().message,
              "bad address type");
}

TEST(Socks5CodecTest, ReceivedUdpHeaders) {
    struct Case {
        std::vector<std::uint8_t> header;
        Socks5AddrType type;
    };
    const Case cases[] = {
        {Hex("00 00 00 03 07 38 2E 38 2E 38 2E 38 00 35"), Socks5AddrType::Domain},
        {Hex("00 00 00 01 08 08 08 08 00 35"), Socks5AddrType::IPv4},
        {Hex("00 00 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 35"),
         Socks5AddrType::IPv6},
    };
    // The trailing "payload" shows that size covers the header alone, so a caller can take the
    // datagram from that offset on.
    for (const auto& c : cases) {
        auto datagram = Cat(c.header, Bytes("payload"));
        auto h = ParseUdpHeader(datagram);
        ASSERT_TRUE(h && *h);
        EXPECT_EQ((*h)->addrType, c.type);
        EXPECT_EQ((*h)->size, c.header.size());
        for (std::size_t n = 0; n < c.header.size(); ++n) {
            auto part = ParseUdpHeader(std::span(c.header).first(n));
            ASSERT_TRUE(part) << n;
            EXPECT_FALSE(*part) << "prefix of " << n << " bytes parsed as a header";
        }
    }
    struct Bad {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    for (const auto& b : {
             Bad{Hex("00 00 01 01 08 08 08 08 00 35"), "UDP fragmentation not supported"},
             // The fragment byte is judged first, as the reader does.
             Bad{Hex("01 00 01 01 08 08 08 08 00 35"), "UDP fragmentation not supported"},
             Bad{Hex("00 01 00 01 08 08 08 08 00 35"), "invalid UDP packet: RSV must be 0"},
             Bad{Hex("00 00 00 05 08 08 08 08 00 35"), "unsupported address type: 5"},
         }) {
        // These headers are all complete, so the error comes from the field values and not from a
        // lack of bytes.
        auto h = ParseUdpHeader(b.bytes);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message, b.error);
    }
}

}  // namespace
}  // namespace tavro::q9
