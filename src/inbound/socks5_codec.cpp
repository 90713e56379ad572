/*
 * Converts between SOCKS5 wire bytes and Destination values, without I/O or state between calls.
 * AddressLength is the shared measure: it tells a reader how much to fetch, shows ParseUdpRequest
 * where the payload begins, and lets DecodeAddress check its input before using fixed offsets.
 * Replies and UDP headers go the other way through common helpers for address and port, with ports
 * written high byte first.
 */
#include "inbound/socks5_codec.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::inbound {

namespace ip = boost::asio::ip;

std::string EndpointText(const ip::address& a, std::uint16_t port) {
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
    return fmt::format("{}:{}", a.to_string(), port);
}

std::string Destination::Text() const {
    // The brackets depend on `ip` but the text comes from `host`, so a name sent as "::1" with
    // port 80 also prints as [::1]:80.
    if (ip && ip->is_v6()) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::uint8_t ChooseMethod(std::span<const std::uint8_t> offered, bool credentialsRequired) {
    const std::uint8_t want = credentialsRequired ? kMethodUserPassword : kMethodNoAuth;
    // There is no fallback in either direction: a client offering only 0x00 is refused when
    // credentials are required, and one offering only 0x02 when they are not.
    return std::ranges::find(offered, want) != offered.end() ? want : kMethodNoneAcceptable;
}

Result<std::size_t> AddressLength(std::uint8_t atyp, std::uint8_t first) {
    switch (atyp) {
        case kAtypIPv4:
            return 4 + 2;
        case kAtypIPv6:
            return 16 + 2;
        case kAtypDomain:
            // Length byte, name and port: a first byte of 11 gives 1 + 11 + 2 = 14.
            return 1 + std::size_t{first} + 2;
    }
    return fail(fmt::format("unsupported address type: {}", atyp));
}

Result<Destination> DecodeAddress(std::uint8_t atyp, std::span<const std::uint8_t> bytes,
                                  bool allowZeroPort) {
    // Empty input passes 0 here and is refused by the size check below, since the shortest
    // possible length is 3.
    auto len = AddressLength(atyp, bytes.empty() ? 0 : bytes[0]);
    if (!len) return std::unexpected(len.error());
    if (bytes.size() != *len) return fail("truncated address");
    Destination d;
    auto portBytes = bytes.last(2);
    // The bytes are promoted to int before the shift, so 0x01 0xBB gives 256 + 187 = 443.
    d.port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
    if (d.port == 0 && !allowZeroPort) return fail("port 0");
    if (atyp == kAtypIPv4) {
        ip::address_v4::bytes_type b;
        std::copy_n(bytes.begin(), 4, b.begin());
        d.ip = ip::address_v4(b);
    } else if (atyp == kAtypIPv6) {
        ip::address_v6::bytes_type b;
        std::copy_n(bytes.begin(), 16, b.begin());
        d.ip = ip::address_v6(b);
    } else {
        auto name = bytes.subspan(1, bytes[0]);
        if (name.empty()) return fail("empty domain name");
        // Code that treats the name as a C string would stop at a NUL and see a different host
        // than the rules did.
        if (std::ranges::find(name, std::uint8_t{0}) != name.end()) return fail("NUL in domain name");
        d.host.assign(name.begin(), name.end());
        // Stays true even if the name parses as an address below, so EncodeUdpHeader writes this
        // destination in name form.
        d.named = true;
        // A client may send an address literal as a name; it is an address all the same.
        boost::system::error_code ec;
        auto literal = ip::make_address(d.host, ec);
        if (!ec) d.ip = literal;
        return d;
    }
    d.host = d.ip->to_string();
    return d;
}

namespace {

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

void appendAddress(std::vector<std::uint8_t>& out, const ip::address& a) {
    if (a.is_v6()) {
        out.push_back(kAtypIPv6);
        auto b = a.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(kAtypIPv4);
        auto b = a.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
}

}  // namespace

std::vector<std::uint8_t> EncodeReply(ReplyCode code, const ip::address& bound, std::uint16_t port) {
    // The third byte is the reserved one. With the default endpoint a success is 05 00 00 01
    // followed by six zero bytes, ten in all.
    std::vector<std::uint8_t> out{kSocks5Version, static_cast<std::uint8_t>(code), 0};
    appendAddress(out, bound);
    appendPort(out, port);
    return out;
}

Result<UdpRequest> ParseUdpRequest(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 4) return fail("short UDP request");
    if (datagram[0] != 0 || datagram[1] != 0) return fail("reserved bytes not zero");
    if (datagram[2] != 0) return fail("UDP fragments not supported");
    const std::uint8_t atyp = datagram[3];
    auto rest = datagram.subspan(4);
    auto len = AddressLength(atyp, rest.empty() ? 0 : rest[0]);
    if (!len) return std::unexpected(len.error());
    // Longer is fine here because the payload follows; DecodeAddress wants the exact length and so
    // gets only the first part.
    if (rest.size() < *len) return fail("truncated UDP request");
    auto d = DecodeAddress(atyp, rest.first(*len), false);
    if (!d) return std::unexpected(d.error());
    // For IPv4 this is 4 + 6 = 10, the index of the first payload byte.
    return UdpRequest{std::move(*d), 4 + *len};
}

std::vector<std::uint8_t> EncodeUdpHeader(const Destination& from) {
    std::vector<std::uint8_t> out{0, 0, 0};
    if (from.ip && !from.named) {
        appendAddress(out, *from.ip);
    } else {
        out.push_back(kAtypDomain);
        // The name's length must fit in one byte; a host from DecodeAddress does, as its length
        // was read from one.
        out.push_back(static_cast<std::uint8_t>(from.host.size()));
        out.insert(out.end(), from.host.begin(), from.host.end());
    }
    appendPort(out, from.port);
    return out;
}

}  // namespace tavro::inbound
