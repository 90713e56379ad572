/*
 * Relays UDP for one SOCKS5 client. ServeUdpAssociation binds a socket, sends its address in the
 * reply and then runs fromClient and controlOpen side by side until either returns. fromClient
 * sorts datagrams by destination, dials a leg on first use and starts a detached answers coroutine
 * for it, which carries replies back. They share one Association through shared_ptr, so it lives
 * on until the last answers loop has ended.
 */
#include "inbound/udp_association.hpp"

#include <array>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "net/interface.hpp"

namespace tavro::inbound {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

namespace {

constexpr std::size_t kMaxDatagram = 64 * 1024;

// Only fromClient adds to legs, and entries stay until the association ends, so its iterators and
// references into the map hold across its co_awaits.
struct Association {
    explicit Association(udp::socket s) : socket(std::move(s)) {}
    udp::socket socket;
    std::optional<udp::endpoint> client;  // where answers go: the client's last datagram's source
    struct Listed {
        std::shared_ptr<DatagramLeg> leg;  // null for a destination the rules refused
        std::shared_ptr<tun::ConnectionRegistry::Entry> entry;
    };
    // One per destination, so the rules are asked once for each.
    std::map<std::string, Listed> legs;
    std::vector<std::shared_ptr<q9::Proxy>> tunnels;  // held while legs ride on them
    bool closed = false;
};

bool sameHost(const asio::ip::address& a, const asio::ip::address& b) {
    auto a4 = net::asIPv4(a), b4 = net::asIPv4(b);
    if (a4 && b4) return *a4 == *b4;
    return a == b;
}

// Carries one destination's answers to the client. The destination never changes, so its header is
// encoded once, and each answer is read in behind the room the header needs: with a 10-byte
// header, a 100-byte answer lies at offset 10 and goes out as one datagram of 110 bytes.
asio::awaitable<void> answers(std::shared_ptr<Association> a, std::shared_ptr<DatagramLeg> leg,
                              Destination d, std::shared_ptr<tun::ConnectionRegistry::Entry> entry) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    const auto header = EncodeUdpHeader(d);
    for (;;) {
        auto got = co_await leg->conn->ReadFrom(std::span(buf).subspan(header.size()));
        if (!got || a->closed) break;
        std::copy(header.begin(), header.end(), buf.begin());
        if (!a->client) continue;
        auto [ec, n] = co_await a->socket.async_send_to(
            asio::buffer(buf.data(), header.size() + got->size), *a->client,
            asio::as_tuple(asio::use_awaitable));
        if (ec && a->closed) break;
        if (entry) entry->AddDownload(got->size);
    }
}

asio::awaitable<void> fromClient(std::shared_ptr<LocalProxy::Shared> shared,
                                 std::shared_ptr<Association> a, ClientConn client) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await a->socket.async_receive_from(asio::buffer(buf), from,
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Only the host is compared: client.remote is the TCP endpoint, whose port says nothing
        // about the port the client sends datagrams from.
        if (!sameHost(from.address(), client.remote.address())) continue;
        a->client = from;
        auto req = ParseUdpRequest(std::span(buf.data(), n));
        if (!req) {
            log::Debug("[local-proxy] {}: bad UDP request: {}", client.source, req.error().message);
            continue;
        }
        if (LoopbackFromOutside(client, req->destination)) continue;
        const std::string key = req->destination.Text();
        auto it = a->legs.find(key);
        if (it == a->legs.end()) {
            // At the limit datagrams for new destinations are dropped, while destinations already
            // in legs, refused ones included, still find their entry.
            if (a->legs.size() >= kMaxUdpLegs) continue;
            std::shared_ptr<q9::Proxy> tunnel;
            auto dialed = co_await DialDatagram(shared->deps.outbound, req->destination, &tunnel);
            if (a->closed) co_return;
            if (tunnel) a->tunnels.push_back(std::move(tunnel));
            if (dialed) {
                auto leg = dialed->conn;
                std::shared_ptr<tun::ConnectionRegistry::Entry> entry;
                if (shared->deps.connections) {
                    // The entry's close action shuts the client's TCP connection, so closing one
                    // listed destination ends the whole association.
                    entry = shared->deps.connections->Add(
                        "udp", EndpointText(from.address(), from.port()), key,
                        [c = client.conn] { c->Close(); }, "local",
                        req->destination.ip ? std::string() : req->destination.host);
                    entry->SetRoute(dialed->route.target, dialed->route.rule);
                }
                asio::co_spawn(co_await asio::this_coro::executor,
                               answers(a, leg, req->destination, entry), asio::detached);
                it = a->legs.emplace(key, Association::Listed{std::move(leg), std::move(entry)}).first;
            } else if (dialed.error().route.target != "REJECT") {
                log::Info("[local-proxy] {}: udp {} failed: {}", client.source, key,
                          dialed.error().error.message);
                continue;  // asked again with the next datagram
            } else {
                // The null leg makes this datagram and later ones for the destination stop at the
                // check below.
                it = a->legs.emplace(key, Association::Listed{}).first;
            }
        }
        const auto& listed = it->second;
        if (!listed.leg) continue;
        // The payload is what follows the SOCKS5 header: 110 bytes received with a 10-byte header
        // leave 100 to forward.
        auto payload = std::span<const std::uint8_t>(buf.data() + req->headerSize, n - req->headerSize);
        auto sent = co_await listed.leg->conn->WriteTo(payload, listed.leg->to);
        if (sent && listed.entry) listed.entry->AddUpload(payload.size());
    }
}

// The client's TCP connection: the association lives as long as it does.
asio::awaitable<void> controlOpen(ClientConn client) {
    // What the client sends here is thrown away; reading is only how the end of the connection,
    // reported as an error, gets noticed.
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
        auto [ec, n] = co_await client.conn->socket().async_read_some(
            asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

asio::awaitable<void> ServeUdpAssociation(std::shared_ptr<LocalProxy::Shared> shared,
                                          ClientConn client) {
    client.HandshakeDone();
    auto ex = co_await asio::this_coro::executor;
    auto& tcp = client.conn->socket();
    udp::socket sock(ex);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, which local_endpoint then supplies for the reply.
    const udp::endpoint local(client.local.address(), 0);
    sock.open(local.protocol(), ec);
    if (!ec) sock.bind(local, ec);
    const auto code = ec ? ReplyCode::GeneralFailure : ReplyCode::Succeeded;
    const auto bound = ec ? udp::endpoint() : sock.local_endpoint(ec);
    auto reply = EncodeReply(code, bound.address(), bound.port());
    auto [wec, wn] = co_await asio::async_write(tcp, asio::buffer(reply),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec || code != ReplyCode::Succeeded) co_return;
    auto a = std::make_shared<Association>(std::move(sock));
    // The || cancels the side still running and waits for it to finish, so fromClient no longer
    // touches legs during the cleanup below.
    co_await (fromClient(shared, a, client) || controlOpen(client));
    // Set before the legs are closed, so an answers loop woken by that finds it and stops. The
    // detached loops hold the Association, and with it the tunnels, until they return.
    a->closed = true;
    for (auto& [key, listed] : a->legs) {
        if (listed.leg) listed.leg->conn->Close();
    }
    a->legs.clear();
    a->socket.close(ec);
}

}  // namespace tavro::inbound
