#include "dns/dot_server.hpp"

namespace tavro::dns {

DoTServer ParseDoTServer(std::string_view server) {
    DoTServer s;
    // A bracketed literal carries its port after the bracket; an unbracketed text with more
    // than one colon is an IPv6 literal without a port.
    if (server.starts_with('[')) {
        auto close = server.find(']');
        if (close != std::string_view::npos) {
            s.host = std::string(server.substr(1, close - 1));
            auto rest = server.substr(close + 1);
            s.port = rest.starts_with(':') && rest.size() > 1 ? std::string(rest.substr(1))
                                                              : std::string(kDoTPort);
            s.address = "[" + s.host + "]:" + s.port;
            s.serverName = s.host;
            return s;
        }
    }
    auto first = server.find(':');
    auto last = server.rfind(':');
    if (first != std::string_view::npos && first == last && last + 1 < server.size()) {
        s.host = std::string(server.substr(0, last));
        s.port = std::string(server.substr(last + 1));
        s.address = std::string(server);
        s.serverName = s.host;
        return s;
    }
    s.host = std::string(first != std::string_view::npos && first == last
                             ? server.substr(0, last)  // "host:" has an empty port
                             : server);
    s.port = std::string(kDoTPort);
    s.address = (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" +
                s.port;
    s.serverName = s.host;
    return s;
}

}  // namespace tavro::dns
