// The server side of SOCKS5 (RFC 1928) and its user/password sub-negotiation (RFC 1929), as the
// local proxy speaks them to applications: method choice, request addresses, replies, and the
// header in front of every UDP ASSOCIATE datagram. The client side the tunnel speaks lives in
// q9/codec/socks5.hpp; the two share the wire constants but not the direction. Pure: bytes in,
// values out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace tavro::inbound {

inline constexpr std::uint8_t kSocks5Version = 5;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPassword = 0x02;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
inline constexpr std::uint8_t kUserPasswordVersion = 1;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

// Reply codes (RFC 1928 section 6) the proxy sends.
enum class ReplyCode : std::uint8_t {
    Succeeded = 0,
    GeneralFailure = 1,
    NotAllowed = 2,  // a REJECT rule
    NetworkUnreachable = 3,
    HostUnreachable = 4,
    ConnectionRefused = 5,
    CommandNotSupported = 7,
    AddressNotSupported = 8,
};

// Where a client wants to go: a name exactly as sent, or an address.
struct Destination {
    std::string host;  // the name, or the address's text (IPv6 without brackets)
    std::optional<boost::asio::ip::address> ip;  // set for the two address types
    std::uint16_t port = 0;
    bool named = false;  // sent as a name (even one that reads as an address literal)

    bool operator==(const Destination&) const = default;
    // "host:port", IPv6 in brackets.
    std::string Text() const;
};

// "ip:port", IPv6 in brackets: how the proxy writes an endpoint (logs, the connection list).
std::string EndpointText(const boost::asio::ip::address& a, std::uint16_t port);

// The method the proxy picks from the client's list: user/password when credentials are
// required, else no authentication; kMethodNoneAcceptable when the client offers neither.
std::uint8_t ChooseMethod(std::span<const std::uint8_t> offered, bool credentialsRequired);

// How many address bytes (type byte excluded, port included) follow a type byte, given the
// first byte after it (the name length for a domain). Fails for an unknown type.
Result<std::size_t> AddressLength(std::uint8_t atyp, std::uint8_t first);

// The address of `atyp` from exactly AddressLength bytes. Fails for an empty name, a name with
// a NUL byte, or a zero port in a CONNECT (`allowZeroPort` false).
Result<Destination> DecodeAddress(std::uint8_t atyp, std::span<const std::uint8_t> bytes,
                                  bool allowZeroPort);

// 05 code 00 atyp addr port, with the bound endpoint (0.0.0.0:0 when there is none).
std::vector<std::uint8_t> EncodeReply(ReplyCode code, const boost::asio::ip::address& bound = {},
                                      std::uint16_t port = 0);

// A datagram from the client: 00 00 frag atyp addr port payload. Fragments (frag != 0) are
// refused, as RFC 1928 allows.
struct UdpRequest {
    Destination destination;
    std::size_t headerSize = 0;  // the payload starts here
};
Result<UdpRequest> ParseUdpRequest(std::span<const std::uint8_t> datagram);

// The header in front of a datagram sent back to the client: the address it came from.
std::vector<std::uint8_t> EncodeUdpHeader(const Destination& from);

}  // namespace tavro::inbound
