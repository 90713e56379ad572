// Tunnel URL parsing and the q9 upgrade headers.
#include <cctype>
#include <optional>

#include "core/base64.hpp"
#include "core/strings.hpp"
#include "q9/ws_path.hpp"

namespace tavro::q9 {
namespace {

// Returns -1 for a non-digit, so percentDecode can tell a bad digit from a real zero.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False on a malformed escape, which makes the whole URL unparseable.
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must be present: "%4" at the end of the text fails here, while "%41" just
        // fits.
        if (i + 2 >= in.size()) return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits, so decoded output is not scanned again: "%2540" becomes
        // "%40", not "@".
        i += 2;
    }
    return true;
}

// The casts matter because the ctype calls are undefined for negative values, which a plain char
// above 127 can be.
bool validScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// Splits on the raw separators first and decodes afterwards, so an escaped "%3A" or "%40" in the
// user info stays data. The port, path and query are dropped.
std::optional<TunnelURL> tryParse(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos || !validScheme(text.substr(0, sep))) return std::nullopt;
    TunnelURL u;
    u.scheme = ToLower(text.substr(0, sep));
    auto rest = text.substr(sep + 3);
    // Cut before the '@' search, so an '@' in the path is not taken for user info; a '/', '?' or
    // '#' in a password must therefore be escaped.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user info: passwords may contain a raw '@'.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon splits: "a:b:c" gives user "a" and password "b:c". With no colon the
        // whole text is the user and the password stays empty.
        auto colon = info.find(':');
        if (!percentDecode(info.substr(0, colon), u.user)) return std::nullopt;
        if (colon != std::string_view::npos && !percentDecode(info.substr(colon + 1), u.password))
            return std::nullopt;
    }
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:443" the bracket closes at index 4, so three characters are taken: "::1".
        u.host = std::string(authority.substr(1, close - 1));
    } else {
        u.host = std::string(authority.substr(0, authority.find(':')));
    }
    return u;
}

}  // namespace

TunnelURL parseURL(std::string_view text) {
    if (auto u = tryParse(text)) return *u;
    // Keeps the dialer constructible on junk; the connect attempts then fail with a clear error.
    TunnelURL u;
    u.scheme = ToLower(text);
    u.host = "localhost";
    return u;
}

UpgradeHeaders makeUpgradeHeaders(const TunnelURL& url, const std::string& sessionId) {
    UpgradeHeaders h;
    h.sessionId = sessionId;
    // With only one of the two set, authorization stays empty. User "u" and password "p" give
    // "Basic dTpw".
    if (!url.user.empty() && !url.password.empty()) {
        auto plain = url.user + ":" + url.password;
        h.authorization =
            "Basic " + EncodeBase64(plain);
    }
    return h;
}

}  // namespace tavro::q9
