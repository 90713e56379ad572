// The HTTP proxy conversation with one client: one request header, read by Beast's parser
// within the header limit. CONNECT opens a tunnel to "host:port"; an absolute-URI request
// ("GET http://host/path") is sent on to its origin in origin form with "Connection: close", so
// the origin ends the exchange after one answer and a second request on the same connection
// can never reach the wrong host. What the client sent beyond the header (a body, an early TLS
// greeting) is passed on first, then both directions are relayed as bytes.
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "inbound/session.hpp"
#include "net/direct_dialer.hpp"

namespace tavro::inbound {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Builds and writes a final answer without a body. The text in extra is placed straight before
// Content-Length, so it must be whole header lines, each ending in CRLF. The result is false when
// the write failed.
asio::awaitable<bool> respond(asio::ip::tcp::socket& s, std::string_view status,
                              std::string_view extra = {}) {
    std::string text = fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n",
                                   status, extra);
    // The text is a local of the coroutine frame, so the bytes stay valid while the write is
    // suspended.
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Both answer callbacks in ServeHttp deal with Connected before they get here, because success
// needs other bytes than respond would send. Without a default label the compiler can warn about a
// new outcome; until it has its own case, it is answered with 502.
std::string_view statusFor(DialOutcome o) {
    switch (o) {
        case DialOutcome::Connected:
            return "200 Connection established";
        case DialOutcome::Rejected:
            return "403 Forbidden";
        case DialOutcome::TimedOut:
            return "504 Gateway Timeout";
        case DialOutcome::Unreachable:
            break;
    }
    return "502 Bad Gateway";
}

// "Basic base64(user:password)" against the configured credentials.
bool authorized(const LocalProxy::Shared& shared, std::string_view header) {
    if (!shared.CredentialsRequired()) return true;
    auto space = header.find(' ');
    // The scheme is compared without regard to case. A missing header arrives as an empty view,
    // finds no space and is refused here, which leads to the 407 answer.
    if (space == std::string_view::npos || ToLower(header.substr(0, space)) != "basic") return false;
    auto decoded = DecodeBase64(TrimSpace(header.substr(space + 1)));
    if (!decoded) return false;
    std::string text(decoded->begin(), decoded->end());
    // Only the first colon splits, so a password may contain colons: "ann:a:b" gives the user
    // "ann" and the password "a:b".
    auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    return shared.CredentialsMatch(std::string_view(text).substr(0, colon),
                                   std::string_view(text).substr(colon + 1));
}

Result<Destination> destinationOf(std::string_view host, std::uint16_t port) {
    if (host.empty()) return fail("no host");
    Destination d;
    d.host = std::string(host);
    d.port = port;
    boost::system::error_code ec;
    auto a = asio::ip::make_address(d.host, ec);
    // A parse error only means that the host is a name: d.ip is then left unset and nothing is
    // resolved here. A literal is rewritten in its canonical text, so "0:0::1" becomes "::1" and
    // different spellings give the same host.
    if (!ec) {
        d.ip = a;
        d.host = a.to_string();
    }
    return d;
}

// CONNECT's "host:port" (IPv6 in brackets).
Result<Destination> connectTarget(std::string_view target) {
    auto parts = net::splitHostPort(target);
    if (!parts) return std::unexpected(parts.error());
    const auto& [host, portText] = *parts;
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return fail("bad port");
    // The checks above keep stoi from throwing: at most five digits, so 99999 at the largest.
    // "70000" passes them and is refused by the range test, as is "0".
    int port = std::stoi(portText);
    if (port < 1 || port > 65535) return fail("bad port");
    return destinationOf(host, static_cast<std::uint16_t>(port));
}

// The origin a forwarded request goes to, and its target in origin form.
struct Forward {
    Destination destination;
    std::string originTarget;
    // Used only when the client sent no Host field of its own.
    std::string hostHeader;
};

Result<Forward> forwardTarget(std::string_view target) {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return fail("not an absolute URI");
    if (u->scheme_id() != boost::urls::scheme::http) return fail("only http:// can be forwarded");
    std::string host;
    switch (u->host_type()) {
        case boost::urls::host_type::ipv6:
            // The address is printed without brackets, the form make_address accepts in
            // destinationOf.
            host = u->host_ipv6_address().to_string();
            break;
        case boost::urls::host_type::ipv4:
            host = u->host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::name:
            host = u->host_name();
            break;
        default:
            return fail("unsupported host");
    }
    std::uint16_t port = 80;
    if (u->has_port()) {
        if (u->port_number() == 0) return fail("bad port");
        port = u->port_number();
    }
    auto d = destinationOf(host, port);
    if (!d) return std::unexpected(d.error());
    Forward f;
    f.destination = std::move(*d);
    // Path and query are taken still encoded, so an escape such as "%2F" reaches the origin as the
    // client wrote it.
    f.originTarget = std::string(u->encoded_path());
    if (f.originTarget.empty()) f.originTarget = "/";
    if (u->has_query()) f.originTarget += "?" + std::string(u->encoded_query());
    f.hostHeader = std::string(u->encoded_host_and_port());
    return f;
}

// These fields concern only the hop between client and proxy. Passing on proxy-authorization would
// show the proxy's password to the origin, and a client's own Connection field would contradict
// the "close" added later. Transfer-Encoding stays in, because the body is relayed in the client's
// own framing.
bool hopByHop(std::string_view name) {
    std::string n = ToLower(name);
    return n == "proxy-authorization" || n == "proxy-connection" || n == "connection" ||
           n == "keep-alive";
}

std::string forwardedHeader(const http::request<http::empty_body>& req, const Forward& f) {
    // Beast holds the version as one number: 11 is split into 1 and 1 for "HTTP/1.1".
    std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", std::string_view(req.method_string()),
                                  f.originTarget, req.version() / 10, req.version() % 10);
    bool hasHost = false;
    // Walking the fields in order keeps repeated fields and the client's spelling of the names.
    for (const auto& field : req) {
        if (hopByHop(field.name_string())) continue;
        if (field.name() == http::field::host) hasHost = true;
        out += fmt::format("{}: {}\r\n", std::string_view(field.name_string()),
                           std::string_view(field.value()));
    }
    if (!hasHost) out += fmt::format("Host: {}\r\n", f.hostHeader);
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace

asio::awaitable<void> ServeHttp(std::shared_ptr<LocalProxy::Shared> shared, ClientConn client) {
    // The callbacks below keep this reference after client has been moved from. That works because
    // the move hands over the shared pointer, while the socket stays inside the same connection
    // object.
    auto& s = client.conn->socket();
    const std::size_t limit = shared->options.maxHeaderBytes;
    // The buffer has the same cap as the parser, so an oversized header can show up as either of
    // the two errors tested below.
    beast::flat_buffer buffer(limit);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limit));
    auto [ec, n] = co_await http::async_read_header(s, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            log::Debug("[local-proxy] {}: request header over {} bytes", client.source, limit);
            co_await respond(s, "431 Request Header Fields Too Large");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            co_await respond(s, "400 Bad Request");
        }
        co_return;
    }
    const auto& req = parser.get();
    // Checked before the target is looked at, so a client without valid credentials gets 407
    // whatever it asked for.
    if (!authorized(*shared, req[http::field::proxy_authorization])) {
        co_await respond(s, "407 Proxy Authentication Required",
                         "Proxy-Authenticate: Basic realm=\"tavro\"\r\n");
        co_return;
    }
    // The header read may have taken in more than the header. These bytes are a view into buffer,
    // which lives in this frame until the awaited relay has ended.
    auto early = buffer.data();
    std::span<const std::uint8_t> rest(static_cast<const std::uint8_t*>(early.data()), early.size());

    if (req.method() == http::verb::connect) {
        auto d = connectTarget(req.target());
        if (!d) {
            co_await respond(s, "400 Bad Request");
            co_return;
        }
        // After "200" the connection is the client's to speak in: no other header is sent.
        Answer answer = [&s](DialOutcome o) -> asio::awaitable<bool> {
            if (o != DialOutcome::Connected) co_return co_await respond(s, statusFor(o));
            // Written by hand because respond would add Content-Length and Connection fields. The
            // static text also outlives the suspended write.
            static constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(ok),
                                                        asio::as_tuple(asio::use_awaitable));
            co_return !wec;
        };
        co_await ConnectAndRelay(shared, std::move(client), std::move(*d), std::move(answer), rest);
        co_return;
    }

    // Every method but CONNECT comes here. A plain "GET /path" is no absolute URI and ends in the
    // 400 below.
    auto f = forwardTarget(req.target());
    if (!f) {
        log::Debug("[local-proxy] {}: cannot forward \"{}\": {}", client.source,
                   std::string_view(req.target()), f.error().message);
        co_await respond(s, "400 Bad Request");
        co_return;
    }
    std::string head = forwardedHeader(req, *f);
    // Header and early body bytes go into one block, so they reach the origin in order. The vector
    // lives in this frame for the whole relay.
    std::vector<std::uint8_t> first(head.begin(), head.end());
    first.insert(first.end(), rest.begin(), rest.end());
    // A failure is answered in HTTP; success sends nothing, the origin's answer is the answer.
    Answer answer = [&s](DialOutcome o) -> asio::awaitable<bool> {
        if (o == DialOutcome::Connected) co_return true;
        co_return co_await respond(s, statusFor(o));
    };
    co_await ConnectAndRelay(shared, std::move(client), std::move(f->destination), std::move(answer),
                             first);
}

}  // namespace tavro::inbound
