// Tunnel URLs ("q9wss://[user[:password]@]domain[:port][/path]?addrs=a,b[&anonymity=1]"), the
// active tunnel and the selection a VPN start is built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tunnel_records.hpp"
#include "core/error.hpp"

namespace tavro::config {

struct ParsedTunnel {
    std::string Protocol;  // always "q9wss"
    std::string Domain;    // host without port or IPv6 brackets
    std::vector<std::string> Addrs;
    bool Anonymity = false;
    std::string User;      // decoded; empty if none
    std::string Password;  // decoded; empty if none
};

struct TunnelSelection {
    SimpleTunnel Tunnel;
    std::string AuthURL;  // carries a credential: never log it unmasked
    std::vector<std::string> Addrs;
};

Result<ParsedTunnel> ParseSimpleTunnel(const SimpleTunnel* tunnel);
inline Result<ParsedTunnel> ParseSimpleTunnel(const SimpleTunnel& tunnel) {
    return ParseSimpleTunnel(&tunnel);
}

// Splits at commas, trims, drops empty elements, appends ":443" to elements without a colon.
std::vector<std::string> parseAddrs(std::string_view text);

// 8 lower-case hex digits: the first group of a fresh random version-4 UUID.
std::string GenerateSimpleTunnelID();

// Query-component escaping: letters, digits and - _ . ~ stay, space becomes +, every other byte
// becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

// Makes `tunnel` (validated; a fresh id when it has none) the active tunnel, or clears it.
// Returns the tunnel as stored.
Result<std::optional<SimpleTunnel>> SetActiveTunnel(std::optional<SimpleTunnel> tunnel);

Result<TunnelSelection> SelectTunnel();

// "q9wss://user:password@domain" with the URL's own credentials when it has both, else the
// device identity and the stored access token.
Result<std::string> GenerateAuthURL(const ParsedTunnel& parsed);

}  // namespace tavro::config
