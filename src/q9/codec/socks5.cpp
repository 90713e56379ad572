/*
 * Converts between bytes and values for the client side of a SOCKS5 exchange, with no I/O and no
 * state kept between calls. Going out, parseAddr turns a destination text into a Socks5Addr, and
 * EncodeRequest and buildUDPHeader each put their own prefix before the same address bytes. Coming
 * in, addrLength sizes the variable part, so ReplyLength and UdpHeaderLength can tell how long a
 * message is before ParseReply and ParseUdpHeader read it. Those two parsers answer nullopt while
 * bytes are missing and an error once the bytes cannot be valid, so a caller can try again with a
 * longer buffer.
 */
#include "q9/codec/socks5.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace tavro::q9 {

// The port is what follows the last colon. The returned views point into `text` and are valid only
// while its storage is. "host:" gives an empty port, which parseAddr then rejects.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
    auto addrErr = [&](std::string_view why) { return failf("address {}: {}", text, why); };
    auto last = text.rfind(':');
    if (last == std::string_view::npos) return addrErr("missing port in address");
    std::string_view host;
    std::size_t hostStart = 0, hostEnd = 0;
    if (!text.empty() && text.front() == '[') {
        auto end = text.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == text.size()) return addrErr("missing port in address");
        // The closing bracket must be followed directly by the last colon. In "[::1]:443" both
        // positions are 5. "[::1]:80:90" has its last colon at 8 and fails with too many colons,
        // while "[::1]443" fails with a missing port.
        if (end + 1 != last) {
            return addrErr(text[end + 1] == ':' ? "too many colons in address"
                                                : "missing port in address");
        }
        host = text.substr(1, end - 1);
        // The stray bracket searches below start past the pair already matched, or they would
        // report that pair itself.
        hostStart = 1;
        hostEnd = end + 1;
    } else {
        host = text.substr(0, last);
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    }
    if (text.find('[', hostStart) != std::string_view::npos) {
        return addrErr("unexpected '[' in address");
    }
    if (text.find(']', hostEnd) != std::string_view::npos) {
        return addrErr("unexpected ']' in address");
    }
    return std::pair{host, text.substr(last + 1)};
}

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void putBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The host must be at most 255 bytes, which parseAddr checks; the length byte could not describe a
// longer one.
void appendDomainAddr(std::vector<std::uint8_t>& out, const Socks5Addr& a) {
    out.push_back(static_cast<std::uint8_t>(Socks5AddrType::Domain));
    out.push_back(static_cast<std::uint8_t>(a.host.size()));
    out.insert(out.end(), a.host.begin(), a.host.end());
    putBe16(out, a.port);
}

// Bytes the address and port take after the type byte, given what is known so far; nullopt
// when a name's length byte is still missing.
Result<std::optional<std::size_t>> addrLength(std::uint8_t type, std::span<const std::uint8_t> rest) {
    switch (type) {
        case static_cast<std::uint8_t>(Socks5AddrType::IPv4): return std::optional<std::size_t>(4 + 2);
        case static_cast<std::uint8_t>(Socks5AddrType::IPv6): return std::optional<std::size_t>(16 + 2);
        case static_cast<std::uint8_t>(Socks5AddrType::Domain):
            if (rest.empty()) return std::optional<std::size_t>{};
            // The sum is done in int, so a 255-byte name gives 258 instead of wrapping.
            return std::optional<std::size_t>(1 + rest[0] + 2);
        default: return fail("bad address type");
    }
}

// `a` is the address without its port. For a name it still begins with the length byte, which the
// default case skips.
std::string addrText(std::uint8_t type, std::span<const std::uint8_t> a) {
    char buf[INET6_ADDRSTRLEN] = {};
    switch (type) {
        case static_cast<std::uint8_t>(Socks5AddrType::IPv4):
            inet_ntop(AF_INET, a.data(), buf, sizeof buf);
            return buf;
        case static_cast<std::uint8_t>(Socks5AddrType::IPv6):
            inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
            return buf;
        default: return std::string(reinterpret_cast<const char*>(a.data() + 1), a.size() - 1);
    }
}

}  // namespace

Result<Socks5Addr> parseAddr(std::string_view text) {
    auto split = SplitHostPort(text);
    if (!split) return std::unexpected(split.error());
    auto [host, portText] = *split;
    // Decimal with an optional sign, as the destination texts of the flow table are written.
    std::string_view digits = portText;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    long long port = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // An empty port, trailing text as in "80x" and a number too big for long long all report an
    // invalid port. 65536 converts and is reported as out of range below.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        return failf("invalid port \"{}\"", portText);
    }
    // A port outside 0..65535 would otherwise be cut to its low 16 bits and name another port.
    if (negative || port > 65535) return failf("port out of range: {}", portText);
    if (host.size() > 255) return failf("host name too long: {} bytes", host.size());
    return Socks5Addr{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<std::uint8_t> ParseMethodChoice(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return fail("short method choice");
    if (b[0] != kSocksVersion) return fail("bad version");
    if (b[1] == kMethodNoAcceptable) return fail("bad method");
    return b[1];
}

// For example.com:443 and Connect this gives 4 + 1 + 11 + 2 = 18 bytes, ending in 01 BB.
std::vector<std::uint8_t> EncodeRequest(Socks5Command cmd, const Socks5Addr& addr) {
    std::vector<std::uint8_t> out{kSocksVersion, static_cast<std::uint8_t>(cmd), 0x00};
    out.reserve(4 + 1 + addr.host.size() + 2);
    appendDomainAddr(out, addr);
    return out;
}

Result<std::size_t> ReplyLength(std::span<const std::uint8_t> head) {
    if (head.size() < kReplyHeadSize) return fail("short reply");
    if (head[0] != kSocksVersion) return fail("bad version");
    auto len = addrLength(head[3], head.subspan(4));
    if (!len) return std::unexpected(len.error());
    // The size check above guarantees the length byte at head[4], so addrLength has a value here
    // and the second dereference is valid.
    return 4 + **len;
}

Result<std::optional<Socks5Reply>> ParseReply(std::span<const std::uint8_t> b) {
    if (b.size() < kReplyHeadSize) return std::optional<Socks5Reply>{};
    auto total = ReplyLength(b);
    if (!total) return std::unexpected(total.error());
    if (b.size() < *total) return std::optional<Socks5Reply>{};
    Socks5Reply r;
    // The code is passed on without being judged, so a refusal still parses as a reply and the
    // caller must look at it.
    r.code = b[1];
    r.addrType = static_cast<Socks5AddrType>(b[3]);
    // Leaves out the 4 bytes before the address and the 2 port bytes after it: 10 - 6 = 4 bytes
    // for IPv4, 1 + length for a name.
    r.boundHost = addrText(b[3], b.subspan(4, *total - 4 - 2));
    r.boundPort = be16(&b[*total - 2]);
    r.size = *total;
    return r;
}

std::vector<std::uint8_t> buildUDPHeader(const Socks5Addr& addr) {
    std::vector<std::uint8_t> out{0x00, 0x00, 0x00};
    out.reserve(3 + 1 + 1 + addr.host.size() + 2);
    appendDomainAddr(out, addr);
    return out;
}

Result<std::optional<std::size_t>> UdpHeaderLength(std::span<const std::uint8_t> b) {
    if (b.size() < kUdpHeaderHeadSize) return std::optional<std::size_t>{};
    if (b[2] != 0) return fail("UDP fragmentation not supported");
    if (b[0] != 0 || b[1] != 0) return fail("invalid UDP packet: RSV must be 0");
    // With exactly 4 bytes the subspan is empty: a name's size is then still unknown, but IPv4 is
    // already known to take 4 + 6 = 10.
    auto len = addrLength(b[3], b.subspan(4));
    if (!len) return failf("unsupported address type: {}", b[3]);
    if (!*len) return std::optional<std::size_t>{};
    return std::optional<std::size_t>(kUdpHeaderHeadSize + **len);
}

Result<std::optional<UdpHeader>> ParseUdpHeader(std::span<const std::uint8_t> b) {
    auto len = UdpHeaderLength(b);
    if (!len) return std::unexpected(len.error());
    if (!*len || b.size() < **len) return std::optional<UdpHeader>{};
    // Returned as soon as the header is complete, even if no payload byte follows it.
    return UdpHeader{static_cast<Socks5AddrType>(b[3]), **len};
}

}  // namespace tavro::q9
