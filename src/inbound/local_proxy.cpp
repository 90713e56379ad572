/*
 * Runs the listener and sorts its clients. Listen checks the address, binds an acceptor on a
 * strand of its own and starts two coroutines there: one accepts, the other calls the sweep
 * callback at intervals. Each accepted socket gets a separate strand, on which serve checks the
 * source, starts the handshake timer, takes a connection slot and picks the SOCKS5 or HTTP
 * handler. The options, dependencies and list of live connections sit in Shared, which the
 * coroutines hold apart from the LocalProxy object. The mutex guards only the listener's fields,
 * and closing goes through the acceptor's strand.
 */
#include "inbound/local_proxy.hpp"

#include <array>
#include <cctype>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "inbound/session.hpp"
#include "net/direct_dialer.hpp"
#include "net/interface.hpp"

namespace tavro::inbound {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kSweepEvery{30};
// After a failed accept (out of descriptors), before the next try.
constexpr std::chrono::milliseconds kAcceptBackoff{200};

// Closes the acceptor on its own strand, so it never races the accept in progress, and waits
// for it, so the address is free for a new listener when this returns.
void closeAcceptor(const std::shared_ptr<tcp::acceptor>& acceptor) {
    // The task owns a reference to the acceptor, so it can still run after the caller has dropped
    // its own.
    std::packaged_task<void()> task([acceptor] {
        boost::system::error_code ec;
        acceptor->close(ec);
    });
    auto done = task.get_future();
    asio::post(acceptor->get_executor(), std::move(task));
    // Blocks the calling thread for up to two seconds. It must not be called from the acceptor's
    // own strand, where the posted task could not run until this returns.
    if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        // The io threads are gone (the process is stopping): nothing races the close now.
        boost::system::error_code ec;
        acceptor->close(ec);
    }
}

// The first byte tells the protocols apart: 5 is a SOCKS5 greeting, a letter an HTTP method.
asio::awaitable<void> serve(std::shared_ptr<LocalProxy::Shared> shared, tcp::socket socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) co_return;
    auto local = socket.local_endpoint(ec);
    if (ec) co_return;
    // Comes before the timer and the registration, so a refused source takes up no connection
    // slot.
    if (!shared->options.sourceAllowed(remote.address())) {
        log::Warn("[local-proxy] Connection from {} refused: not a local network source",
                  EndpointText(remote.address(), remote.port()));
        co_return;
    }
    ClientConn client;
    client.conn = std::make_shared<net::TcpStreamConn>(std::move(socket));
    client.source = EndpointText(remote.address(), remote.port());
    client.local = local;
    client.remote = remote;
    client.handshake = std::make_shared<asio::steady_timer>(client.conn->socket().get_executor(),
                                                            shared->options.handshakeTimeout);
    // The handler shares ownership of the connection. Cancelling or destroying the timer calls it
    // with an error, so only a real expiry closes the connection.
    client.handshake->async_wait([c = client.conn](boost::system::error_code e) {
        if (!e) c->Close();
    });
    const std::uint64_t id = shared->AddLive([c = client.conn] { c->Close(); });
    // Zero means that the limit is reached and nothing was registered, so this return must come
    // before Drop exists.
    if (id == 0) {
        log::Debug("[local-proxy] Connection from {} refused: {} connections open", client.source,
                   shared->options.maxConnections);
        co_return;
    }
    // Gives back the slot and stops the timer on each way out of the coroutine. It keeps its own
    // pointer to the timer because client is moved into the protocol handler.
    struct Drop {
        LocalProxy::Shared& s;
        std::uint64_t id;
        std::shared_ptr<asio::steady_timer> timer;
        ~Drop() {
            timer->cancel();
            s.DropLive(id);
        }
    } drop{*shared, id, client.handshake};

    std::array<std::uint8_t, 1> first{};
    // Peeking leaves the byte in the socket, so the chosen handler reads its protocol from the
    // start.
    auto [pec, n] = co_await client.conn->socket().async_receive(
        asio::buffer(first), tcp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
    if (pec || n == 0) co_return;
    // For example, 5 goes to SOCKS5 and "G" (71) to HTTP, while a TLS greeting, which starts with
    // 22, is logged and dropped.
    if (first[0] == kSocks5Version) {
        co_await ServeSocks5(shared, std::move(client));
    } else if (std::isalpha(first[0])) {
        co_await ServeHttp(shared, std::move(client));
    } else {
        log::Debug("[local-proxy] {}: neither SOCKS5 nor HTTP (first byte {:#04x})", client.source,
                   first[0]);
    }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<LocalProxy::Shared> shared,
                                 std::shared_ptr<tcp::acceptor> acceptor, asio::io_context& io) {
    for (;;) {
        // A fresh strand for each connection keeps the handlers of one client in sequence while
        // different clients run in parallel. The socket is bound to it on accept and serve is
        // started on it.
        auto strand = asio::make_strand(io);
        auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
        // A closed acceptor is the normal end of the loop, so it is tested before other errors are
        // logged and retried.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) {
            log::Warn("[local-proxy] Accept failed: {}", ec.message());
            // Without this pause a lasting error would make the loop spin and flood the log.
            asio::steady_timer wait(acceptor->get_executor(), kAcceptBackoff);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::co_spawn(strand, serve(shared, std::move(socket)), asio::detached);
    }
}

// Holds Shared only weakly, so waiting for the next round does not keep it alive. Closing the
// acceptor does not wake the timer: the loop notices at its next tick, up to 30 seconds later. The
// first sweep also comes only after one full interval.
asio::awaitable<void> sweepLoop(std::weak_ptr<LocalProxy::Shared> weak,
                                std::shared_ptr<tcp::acceptor> acceptor) {
    asio::steady_timer timer(acceptor->get_executor());
    while (acceptor->is_open()) {
        timer.expires_after(kSweepEvery);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto shared = weak.lock();
        if (!shared || !acceptor->is_open()) co_return;
        if (shared->deps.sweep) shared->deps.sweep();
    }
}

}  // namespace

std::shared_ptr<LocalProxy> LocalProxy::New(asio::io_context& io, LocalProxyDeps deps,
                                            LocalProxyOptions options) {
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<LocalProxy>(new LocalProxy(io, std::move(deps), std::move(options)));
}

LocalProxy::LocalProxy(asio::io_context& io, LocalProxyDeps deps, LocalProxyOptions options)
    : io_(io), shared_(std::make_shared<Shared>()) {
    // A filter given by the caller is kept as it is; only an empty one is replaced, so serve can
    // call it without a test.
    if (!options.sourceAllowed) {
        if (options.routerMode) {
            options.sourceAllowed = [](const asio::ip::address& a) { return net::IsLocalNetworkSource(a); };
        } else {
            options.sourceAllowed = [](const asio::ip::address& a) {
                auto v4 = net::asIPv4(a);
                return v4 ? v4->is_loopback() : a.is_loopback();
            };
        }
    }
    shared_->deps = std::move(deps);
    shared_->options = std::move(options);
}

LocalProxy::~LocalProxy() { Close(); }

Result<tcp::endpoint> LocalProxy::parseListenAt(const std::string& listenAt) const {
    auto parts = net::splitHostPort(listenAt);
    if (!parts) return failWrap("bad listen address", parts.error());
    auto [host, portText] = *parts;
    // make_address takes only literals, so this one name is translated by hand.
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail(fmt::format("bad listen address {}: the host must be an IP address", listenAt));
    // The order matters: length and digits are checked first, so stoi sees at most 99999 and
    // cannot throw. "70000" is refused by the last test, while 0 passes and lets the system choose
    // a port.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos || std::stoi(portText) > 65535) {
        return fail(fmt::format("bad listen address {}: bad port", listenAt));
    }
    if (!address.is_loopback() && !shared_->options.routerMode) {
        return fail(fmt::format(
            "listen address {} is not loopback; only router mode serves the network", listenAt));
    }
    return tcp::endpoint(address, static_cast<std::uint16_t>(std::stoi(portText)));
}

// Listen calls this with mu_ held, so the events callback must not call Listen, Bound or Close on
// the same thread: the mutex is not recursive.
void LocalProxy::reportError(const std::string& listenAt, const std::string& error) {
    log::Error("[local-proxy] Cannot listen on {}: {}", listenAt, error);
    if (shared_->deps.events) {
        ojson data = ojson::object();
        data["listen_at"] = listenAt;
        data["error"] = error;
        shared_->deps.events("local-proxy-error", std::move(data));
    }
}

Result<void> LocalProxy::Listen(const std::string& listenAt) {
    std::lock_guard lk(mu_);
    if (acceptor_ && listenAt == listenAt_) return {};
    if (acceptor_) {
        log::Info("[local-proxy] Closing the listener on {}", listenAt_);
        // The old listener goes before the new address is even parsed, so a bad address leaves
        // none. Connections already accepted carry on.
        closeAcceptor(acceptor_);
        acceptor_.reset();
        bound_.reset();
    }
    // Stored even if the steps below fail. The shortcut above also needs an acceptor, so the same
    // address can be tried again.
    listenAt_ = listenAt;
    auto endpoint = parseListenAt(listenAt);
    if (!endpoint) {
        reportError(listenAt, endpoint.error().message);
        return std::unexpected(endpoint.error());
    }
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io_));
    boost::system::error_code ec;
    // Each step runs only if the one before succeeded, so ec still holds the first error when it
    // is reported.
    acceptor->open(endpoint->protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(*endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        reportError(listenAt, ec.message());
        return fail(ec.message(), ec);
    }
    // Asked of the socket, because with port 0 the real port is known only after binding.
    bound_ = acceptor->local_endpoint(ec);
    acceptor_ = acceptor;
    log::Info("[local-proxy] Listening on {} (SOCKS5 and HTTP, router_mode={}, auth={})",
              EndpointText(bound_->address(), bound_->port()), shared_->options.routerMode,
              shared_->CredentialsRequired());
    // Both loops run on the acceptor's strand, the one closeAcceptor posts to, so their use of the
    // acceptor never overlaps with the close.
    asio::co_spawn(acceptor->get_executor(), acceptLoop(shared_, acceptor, io_), asio::detached);
    asio::co_spawn(acceptor->get_executor(), sweepLoop(shared_, acceptor), asio::detached);
    return {};
}

std::optional<tcp::endpoint> LocalProxy::Bound() const {
    std::lock_guard lk(mu_);
    return bound_;
}

void LocalProxy::Close() {
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lk(mu_);
        // The acceptor is taken out under the lock but closed after it is released, so Bound need
        // not wait for the close. A second call finds no acceptor and only repeats CloseAll.
        acceptor = std::move(acceptor_);
        bound_.reset();
    }
    // The listener is closed before the connections are ended; in the other order, new clients
    // could still be accepted after CloseAll.
    if (acceptor) closeAcceptor(acceptor);
    shared_->CloseAll();
}

}  // namespace tavro::inbound
