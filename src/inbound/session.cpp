/*
 * Takes a client from its decoded destination to a finished relay, and keeps the table of closers
 * through which shutdown reaches live connections. ConnectAndRelay has a fixed order: stop the
 * handshake timer, turn away outsiders asking for loopback, register, dial, answer, forward early
 * bytes, relay. The answer goes through a callback, so this path needs no knowledge of the
 * client's protocol. The table, its id counter and the closed flag share one mutex.
 */
#include "inbound/session.hpp"

#include <openssl/crypto.h>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "net/interface.hpp"
#include "tun/relay.hpp"

namespace tavro::inbound {

namespace asio = boost::asio;

std::uint64_t LocalProxy::Shared::AddLive(std::function<void()> closer) {
    std::lock_guard lk(mu);
    // Checked under the lock that CloseAll sets the flag with, so a closer is either in the table
    // CloseAll takes or refused here.
    if (closed || live.size() >= options.maxConnections) return 0;
    // Incrementing first makes the first id 1, which leaves 0 free to mean refusal.
    std::uint64_t id = ++lastId;
    live.emplace(id, std::move(closer));
    return id;
}

void LocalProxy::Shared::DropLive(std::uint64_t id) {
    std::lock_guard lk(mu);
    live.erase(id);
}

void LocalProxy::Shared::CloseAll() {
    std::map<std::uint64_t, std::function<void()>> closing;
    {
        std::lock_guard lk(mu);
        closed = true;
        closing.swap(live);
    }
    // Runs without the lock: the mutex is not recursive, so a closer that led to DropLive on this
    // thread would otherwise deadlock.
    for (auto& [id, close] : closing) close();
}

namespace {

// Both texts are compared whole whatever their contents, so the time taken says nothing about
// how much of a guess was right.
bool sameText(std::string_view a, std::string_view b) {
    std::string x(a), y(b);
    const std::size_t n = std::max(x.size(), y.size());
    // Padding to n + 1 gives both buffers one length, at least 1 even for two empty texts. It also
    // makes "ab" equal to "ab" plus a NUL, which is why the original sizes are compared too.
    x.resize(n + 1, '\0');
    y.resize(n + 1, '\0');
    return CRYPTO_memcmp(x.data(), y.data(), n + 1) == 0 && a.size() == b.size();
}

}  // namespace

bool LocalProxy::Shared::CredentialsMatch(std::string_view u, std::string_view p) const {
    // Both comparisons run before the results are joined; calling them inside one && would skip
    // the password after a wrong user name and let timing show which was wrong.
    bool userOk = sameText(u, options.user);
    bool passwordOk = sameText(p, options.password);
    return userOk && passwordOk;
}

bool LoopbackFromOutside(const ClientConn& client, const Destination& d) {
    auto isLoopback = [](const asio::ip::address& a) {
        // For an IPv6 address is_loopback accepts only ::1, so an address that has an IPv4 form is
        // judged by that form first.
        auto v4 = net::asIPv4(a);
        return v4 ? v4->is_loopback() : a.is_loopback();
    };
    if (isLoopback(client.remote.address())) return false;
    if (d.ip) return isLoopback(*d.ip) || d.ip->is_unspecified();
    const std::string name = ToLower(d.host);
    return name == "localhost" || name.ends_with(".localhost");
}

asio::awaitable<void> ConnectAndRelay(std::shared_ptr<LocalProxy::Shared> shared, ClientConn client,
                                      Destination d, Answer answer,
                                      std::span<const std::uint8_t> early) {
    client.HandshakeDone();
    if (LoopbackFromOutside(client, d)) {
        log::Warn("[local-proxy] {} may not reach {}: loopback is this machine's own",
                  client.source, d.Text());
        co_await answer(DialOutcome::Rejected);
        client.conn->Close();
        co_return;
    }
    std::shared_ptr<tun::ConnectionRegistry::Entry> entry;
    if (shared->deps.connections) {
        entry = shared->deps.connections->Add(
            "tcp", client.source, d.Text(),
            [c = client.conn] { c->Close(); }, "local", d.ip ? std::string() : d.host);
    }
    std::shared_ptr<q9::Proxy> tunnel;  // held while the stream rides on it
    auto dialed = co_await DialStream(shared->deps.outbound, d,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout),
                                      &tunnel);
    // Refers into `dialed`, which stays in the coroutine frame until the end, so the route is
    // valid for both outcomes.
    const tun::Route& route = dialed ? dialed->route : dialed.error().route;
    if (entry && !route.target.empty()) entry->SetRoute(route.target, route.rule);
    if (!dialed) {
        const auto& err = dialed.error().error;
        // The rule verdict is tested before the message text: REJECT gives Rejected, "i/o timeout"
        // gives TimedOut, anything else Unreachable.
        DialOutcome outcome = route.target == "REJECT"            ? DialOutcome::Rejected
                              : err.message.find("timeout") != std::string::npos ? DialOutcome::TimedOut
                                                                                 : DialOutcome::Unreachable;
        if (outcome != DialOutcome::Rejected) {
            log::Info("[local-proxy] {} -> {} via {} failed: {}", client.source, d.Text(),
                      route.target, err.message);
        }
        co_await answer(outcome);
        client.conn->Close();
        co_return;
    }
    std::shared_ptr<net::StreamConn> remote = dialed->conn;
    // The reply has to go out before any relayed byte, because the client reads it as the first
    // thing on the stream.
    if (!co_await answer(DialOutcome::Connected)) {
        remote->Close();
        client.conn->Close();
        co_return;
    }
    // These bytes have already left the client's socket, so the relay will not read them again;
    // they are sent ahead of it to keep the order, and counted here by hand.
    if (!early.empty()) {
        if (auto w = co_await remote->WriteAll(early); !w) {
            remote->Close();
            client.conn->Close();
            co_return;
        }
        if (entry) entry->AddUpload(early.size());
    }
    tun::RelayOptions o;
    o.idleTimeout = shared->options.idleTimeout;
    if (entry) {
        // The callbacks hold a raw pointer; `entry` in this frame keeps the object alive while
        // Relay is awaited.
        o.onUpload = [e = entry.get()](std::size_t n) { e->AddUpload(n); };
        o.onDownload = [e = entry.get()](std::size_t n) { e->AddDownload(n); };
    }
    co_await tun::Relay(client.conn, remote, std::move(o));
}

}  // namespace tavro::inbound
