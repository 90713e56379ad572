// The SOCKS5 messages a q9 stream starts with (RFC 1928): greeting, method choice, CONNECT and
// UDP ASSOCIATE requests, replies, and the UDP request header that precedes every datagram
// carried inside a stream. Written by hand: the subset is small and no packaged C++ library
// offers it as a pure codec. Pure: bytes in, values out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavro::q9 {

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::array<std::uint8_t, 3> kSocks5Greeting{0x05, 0x01, 0x00};
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

enum class Socks5Command : std::uint8_t { Connect = 1, UdpAssociate = 3 };

enum class Socks5AddrType : std::uint8_t { IPv4 = 1, Domain = 3, IPv6 = 4 };

// A destination as the client sends it: always the domain form, the host text exactly as the
// destination text has it (IP literals included, IPv6 without brackets).
struct Socks5Addr {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Socks5Addr&) const = default;
};

// Splits "host:port" / "[v6]:port" (brackets removed) without judging either part; fails for
// a missing port, stray brackets or an IPv6 literal without brackets.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text);

// Splits "host:port" / "[v6]:port" and checks the port. The host must fit the one-byte length
// of the wire form.
Result<Socks5Addr> parseAddr(std::string_view text);

// The method choice (2 bytes): the chosen method, or "bad version" / "bad method" (FF).
Result<std::uint8_t> ParseMethodChoice(std::span<const std::uint8_t> bytes);

// 05 cmd 00 03 len host port.
std::vector<std::uint8_t> EncodeRequest(Socks5Command cmd, const Socks5Addr& addr);

// A server reply: code, and the bound address as text (unused by the client beyond logging).
struct Socks5Reply {
    std::uint8_t code = 0;
    Socks5AddrType addrType = Socks5AddrType::IPv4;
    std::string boundHost;
    std::uint16_t boundPort = 0;
    std::size_t size = 0;  // bytes the reply takes; what follows belongs to the stream's data
};

inline constexpr std::size_t kReplyHeadSize = 5;

// Total length of a reply from its first 5 bytes (10 for IPv4, 7 + length for a name, 22 for
// IPv6); "bad version" or "bad address type" otherwise.
Result<std::size_t> ReplyLength(std::span<const std::uint8_t> head);

// The reply at the start of `bytes`: nullopt while incomplete.
Result<std::optional<Socks5Reply>> ParseReply(std::span<const std::uint8_t> bytes);

// The UDP request header for a destination: 00 00 00 03 len host port.
std::vector<std::uint8_t> buildUDPHeader(const Socks5Addr& addr);

// The header of a received datagram: its size, so the payload starts right after. The named
// address is validated but not reported: replies are attributed to the association's
// destination.
struct UdpHeader {
    Socks5AddrType addrType = Socks5AddrType::IPv4;
    std::size_t size = 0;
};

inline constexpr std::size_t kUdpHeaderHeadSize = 4;

// Checks the first 4 bytes ("UDP fragmentation not supported", "invalid UDP packet: RSV must be
// 0", "unsupported address type: %d") and returns how many bytes the whole header takes given
// the bytes seen so far: 4 + the address and port length, or nullopt when the length byte of a
// name has not been seen yet.
Result<std::optional<std::size_t>> UdpHeaderLength(std::span<const std::uint8_t> bytes);

// The header at the start of a datagram: nullopt while incomplete.
Result<std::optional<UdpHeader>> ParseUdpHeader(std::span<const std::uint8_t> bytes);

}  // namespace tavro::q9
