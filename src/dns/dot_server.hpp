// Where a DNS-over-TLS upstream is dialled and which name its certificate must carry. A server
// given without a port means the DNS-over-TLS port.
#pragma once

#include <string>
#include <string_view>

namespace tavro::dns {

inline constexpr std::string_view kDoTPort = "853";

struct DoTServer {
    std::string address;     // "host:port", IPv6 literals bracketed: what is dialled and logged
    std::string host;        // without brackets: the dial host
    std::string port;
    std::string serverName;  // the name (or address) the certificate is verified against
};

// "8.8.4.4" -> 8.8.4.4:853; "2001:db8::1" -> [2001:db8::1]:853; "dns.example:8853" as given;
// "[2001:db8::1]:853" -> host 2001:db8::1.
DoTServer ParseDoTServer(std::string_view server);

}  // namespace tavro::dns
