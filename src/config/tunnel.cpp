#include "config/tunnel.hpp"
#include "core/strings.hpp"

#include <openssl/rand.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/ranges.h>

#include "config/config.hpp"
#include "config/store.hpp"
#include "config/udid.hpp"
#include "core/log.hpp"

namespace tavro::config {
namespace {

// The first value of a query parameter, '+' read as a space; none when the key is absent.
std::optional<std::string> firstParam(const boost::urls::url_view& u, std::string_view key) {
    // The Boost.URL this builds with (1.81) reads past the query when it iterates the params of
    // an empty one that a fragment follows ("q9wss://h?#"): a URL the user types must not crash
    // the service. An empty query holds no key anyway.
    if (u.encoded_query().empty()) return std::nullopt;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (auto p : u.params(opts)) {
        if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
    }
    return std::nullopt;
}

// The access token of the stored token pair, read without depending on the token module.
struct StoredToken {
    std::string accessToken;
    static Result<StoredToken> FromJson(const json& j) {
        StoredToken t;
        if (j.is_null()) return t;
        if (!j.is_object()) return fail("json: cannot unmarshal into Go value of type AuthResult");
        if (auto it = j.find("accessToken"); it != j.end() && !it->is_null()) {
            if (!it->is_string()) {
                return fail(
                    "json: cannot unmarshal number into Go struct field "
                    "AuthResult.accessToken of type string");
            }
            t.accessToken = it->get<std::string>();
        }
        return t;
    }
    json ToJson() const { return json{{"accessToken", accessToken}}; }
};

}  // namespace

std::vector<std::string> parseAddrs(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        auto comma = text.find(',');
        std::string_view item = TrimSpace(text.substr(0, comma));
        if (!item.empty()) {
            std::string a(item);
            if (a.find(':') == std::string::npos) a += ":443";
            out.push_back(std::move(a));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

Result<ParsedTunnel> ParseSimpleTunnel(const SimpleTunnel* tunnel) {
    if (tunnel == nullptr || tunnel->URL.empty()) return fail("tunnel or URL is empty");
    auto parsed = boost::urls::parse_uri_reference(tunnel->URL);
    if (!parsed) return failf("invalid tunnel URL: {}", parsed.error().message());
    const boost::urls::url_view& u = *parsed;

    std::string scheme = ToLower(u.scheme());
    if (scheme != "q9wss") return failf("unsupported protocol: {} (expected q9wss)", scheme);

    ParsedTunnel t;
    t.Protocol = scheme;
    t.Domain = u.host_address();  // IPv6 literals come without brackets, ports are separate
    if (t.Domain.empty()) return fail("domain is required");
    // The host arrives percent-decoded: "h%2F@x" would put a path or a second user-info mark into
    // the URL the credentials are sent with. No name holds these, and only a name can decode to
    // them: an address literal was parsed as one.
    const auto bad = [](unsigned char c) {
        return c < 0x20 || c == 0x7f ||
               std::string_view("/\\@?#:[]% ").find(c) != std::string_view::npos;
    };
    if (u.host_type() == boost::urls::host_type::name &&
        std::any_of(t.Domain.begin(), t.Domain.end(), bad)) {
        return failf("invalid domain in tunnel URL: {}", u.encoded_host());
    }

    auto addrs = firstParam(u, "addrs");
    if (!addrs || addrs->empty()) return fail("addrs parameter is required");
    t.Addrs = parseAddrs(*addrs);
    if (t.Addrs.empty()) return fail("no valid addresses in addrs parameter");

    t.Anonymity = firstParam(u, "anonymity") == std::optional<std::string>("1");
    if (u.has_userinfo()) {
        t.User = u.user();
        t.Password = u.password();
    }
    return t;
}

std::string GenerateSimpleTunnelID() {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The random source is never expected to fail; keep ids usable if it does.
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char x : b) {
        id += kHex[x >> 4];
        id += kHex[x & 15];
    }
    return id;
}

std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Result<std::optional<SimpleTunnel>> SetActiveTunnel(std::optional<SimpleTunnel> tunnel) {
    if (tunnel) {
        if (auto p = ParseSimpleTunnel(*tunnel); !p) {
            return failWrap("invalid tunnel URL", p.error());
        }
        if (tunnel->ID.empty()) tunnel->ID = GenerateSimpleTunnelID();
    }
    auto saved = UpdateConfig([&](Config& c) { c.Q9.ActiveTunnel = tunnel; });
    if (!saved) return failWrap("failed to save config", saved.error());
    if (tunnel) {
        log::Info("[SetActiveTunnel] 设置激活隧道: {} ({})", tunnel->Name, tunnel->ID);
    } else {
        log::Info("[SetActiveTunnel] 清空激活隧道");
    }
    return tunnel;
}

Result<TunnelSelection> SelectTunnel() {
    Config cfg = GetConfig();
    if (!cfg.Q9.ActiveTunnel) return fail("no active tunnel configured");
    const SimpleTunnel& active = *cfg.Q9.ActiveTunnel;
    auto parsed = ParseSimpleTunnel(active);
    if (!parsed) return failWrap("failed to parse tunnel URL", parsed.error());
    auto auth = GenerateAuthURL(*parsed);
    if (!auth) return failWrap("failed to generate auth URL", auth.error());
    log::Info("[SelectTunnel] 选择隧道: {} ({}), addrs=[{}], anonymity={}", active.Name,
              parsed->Domain, fmt::join(parsed->Addrs, " "), parsed->Anonymity);
    return TunnelSelection{active, std::move(*auth), parsed->Addrs};
}

Result<std::string> GenerateAuthURL(const ParsedTunnel& parsed) {
    std::string user, password;
    if (!parsed.User.empty() && !parsed.Password.empty()) {
        user = parsed.User;
        password = parsed.Password;
        log::Debug("[GenerateAuthURL] 使用 URL 中携带的凭据: user={}", user);
    } else {
        user = GetUDID();
        if (user.empty()) {
            return fail("UDID not found, please login first or use URL with credentials");
        }
        auto token = DataGet<StoredToken>("auth_token");
        if (!token) {
            return failf(
                "failed to get auth token: {} (try using URL with credentials for local "
                "testing)",
                token.error());
        }
        if (token->accessToken.empty()) {
            return fail("access token is empty, please login first or use URL with credentials");
        }
        password = token->accessToken;
        log::Debug("[GenerateAuthURL] 使用存储中的凭据: udid={}", user);
    }
    // An IPv6 literal needs its brackets back, or the address would read as user info and port.
    std::string host =
        parsed.Domain.find(':') != std::string::npos ? "[" + parsed.Domain + "]" : parsed.Domain;
    return fmt::format("{}://{}:{}@{}", parsed.Protocol, QueryEscape(user), QueryEscape(password),
                       host);
}

}  // namespace tavro::config
