// The server-side SOCKS5 codec: the method a client's offer gets, and the addresses of requests
// and UDP datagrams at the edges of their wire forms.
#include "inbound/socks5_codec.hpp"

#include <gtest/gtest.h>

namespace tavro::inbound {
namespace {

using Bytes = std::vector<std::uint8_t>;

// In these rows, required credentials need 0x02 in the offer, wherever it stands: {0x00, 0x02}
// gives kMethodUserPassword. When they are not required, 0x02 alone is refused, and so is an empty
// offer.
TEST(Socks5Method, OfferAgainstWhetherCredentialsAreRequired) {
    struct Case {
        Bytes offered;
        bool credentials;
        std::uint8_t want;
    } cases[] = {
        {{0x00}, false, kMethodNoAuth},
        {{0x02, 0x00}, false, kMethodNoAuth},
        {{0x02}, false, kMethodNoneAcceptable},
        // A client that offers no authentication never gets past a proxy that requires it.
        {{0x00}, true, kMethodNoneAcceptable},
        {{0x00, 0x02}, true, kMethodUserPassword},
        {{0x01, 0x80, 0xFF}, false, kMethodNoneAcceptable},
        {{}, false, kMethodNoneAcceptable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseMethod(c.offered, c.credentials), c.want)
            << "credentials=" << c.credentials << " offered " << c.offered.size();
    }
}

TEST(Socks5UdpRequest, AddressesAndMalformedHeaders) {
    struct Case {
        const char* name;
        // Ports are big-endian: 0x1F, 0x90 is 31 * 256 + 144 = 8080.
        Bytes datagram;
        bool ok;
        std::string text;  // Destination::Text()
        // True when the address arrived in the domain form, even if its text is a literal address.
        bool named;
        // Offset of the payload: four fixed bytes, the address, two port bytes. IPv4 gives 4 + 4 +
        // 2 = 10, and "host" gives 4 + 1 + 4 + 2 = 11 because its length byte counts. Rejected
        // rows hold 0, which is not compared.
        std::size_t headerSize;
    } cases[] = {
        {"ipv4", {0, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90, 'x'}, true, "127.0.0.1:8080", false, 10},
        {"ipv6",
         {0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53},
         true, "[2001:db8::1]:53", false, 22},
        {"name", {0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 53, 'q'}, true, "host:53", true, 11},
        // An address sent as a name is still an address (rules match it as one).
        {"literal as name",
         {0, 0, 0, 3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0, 53},
         true, "127.0.0.1:53", true, 16},
        {"payload may be empty", {0, 0, 0, 1, 10, 0, 0, 1, 0, 53}, true, "10.0.0.1:53", false, 10},
        {"fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53}, false, "", false, 0},
        {"reserved set", {0, 1, 0, 1, 127, 0, 0, 1, 0, 53}, false, "", false, 0},
        {"unknown type", {0, 0, 0, 2, 127, 0, 0, 1, 0, 53}, false, "", false, 0},
        {"short ipv4", {0, 0, 0, 1, 127, 0, 0, 1, 0}, false, "", false, 0},
        {"name longer than datagram", {0, 0, 0, 3, 9, 'h', 0, 53}, false, "", false, 0},
        {"empty name", {0, 0, 0, 3, 0, 0, 53}, false, "", false, 0},
        {"NUL in name", {0, 0, 0, 3, 2, 'a', 0, 0, 53}, false, "", false, 0},
        {"port zero", {0, 0, 0, 1, 127, 0, 0, 1, 0, 0}, false, "", false, 0},
        {"header only", {0, 0, 0}, false, "", false, 0},
    };
    for (const auto& c : cases) {
        auto r = ParseUdpRequest(c.datagram);
        // Fatal on a mismatch, because the checks below dereference the result.
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->destination.Text(), c.text) << c.name;
        EXPECT_EQ(r->headerSize, c.headerSize) << c.name;
        // The answer's header names the destination the way the client did.
        auto header = EncodeUdpHeader(r->destination);
        EXPECT_EQ(r->destination.named, c.named) << c.name;
        if (c.named) {
            EXPECT_EQ(header[3], kAtypDomain) << c.name;
        }
        EXPECT_EQ(Bytes(c.datagram.begin(), c.datagram.begin() + c.headerSize), header) << c.name;
    }
}

TEST(Socks5Reply, CarriesTheBoundEndpoint) {
    // With no endpoint given, the reply still carries an IPv4 address and port, all zero, so it
    // stays ten bytes long.
    EXPECT_EQ(EncodeReply(ReplyCode::NotAllowed), (Bytes{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(EncodeReply(ReplyCode::Succeeded, boost::asio::ip::make_address("127.0.0.1"), 1080),
              (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}));
    auto v6 = EncodeReply(ReplyCode::Succeeded, boost::asio::ip::make_address("::1"), 1);
    // Fatal, since the indexing below needs all 4 + 16 + 2 bytes. The address fills bytes 4 to 19
    // and the port 20 and 21, so both low bytes are 1.
    ASSERT_EQ(v6.size(), 22u);
    EXPECT_EQ(v6[3], kAtypIPv6);
    EXPECT_EQ(v6[19], 1);
    EXPECT_EQ(v6[21], 1);
}

}  // namespace
}  // namespace tavro::inbound
