#include "control/access.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/strings.hpp"

namespace tavro::control {
namespace {

namespace ip = boost::asio::ip;

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isPort(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoi(std::string(s)) <= 65535;
}

// Host (and optional port) of an http(s) origin: loopback names and addresses only.
bool loopbackAuthority(std::string_view authority) {
    std::string_view host = authority, port;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
        boost::system::error_code ec;
        auto v6 = ip::make_address_v6(std::string(host), ec);
        if (ec) return false;
        if (hasPort && !isPort(port)) return false;
        return v6.is_loopback();
    }
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!isPort(port)) return false;
    }
    std::string name = ToLower(host);
    if (name == "localhost") return true;
    if (name.size() > 10 && name.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    auto v4 = ip::make_address_v4(name, ec);
    return !ec && v4.is_loopback();
}

}  // namespace

bool OriginAllowed(std::string_view origin) {
    if (origin.empty()) return true;
    auto colon = origin.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view schemeText = origin.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(schemeText.front())) ||
        !std::all_of(schemeText.begin(), schemeText.end(), isSchemeChar)) {
        return false;
    }
    std::string scheme = ToLower(schemeText);
    if (scheme != "http" && scheme != "https") return true;
    std::string_view rest = origin.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    // An origin is scheme, host and port only; anything more is not what a browser sends.
    if (rest.find_first_of("/?#@") != std::string_view::npos) {
        if (rest.find('@') != std::string_view::npos) return false;
        rest = rest.substr(0, rest.find_first_of("/?#"));
    }
    return !rest.empty() && loopbackAuthority(rest);
}

}  // namespace tavro::control
