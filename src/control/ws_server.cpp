/*
 * Serves the control protocol: an accept loop gives each socket an HttpSession, which answers
 * plain requests until one asks for "/ws" and its stream moves into a WSClient. The client's read
 * loop decodes requests and posts them to the blocking pool; answers and pushes come back through
 * Send, which queues them on the connection's strand. clients_ (under mu_) and sessions (under
 * sessMu) let Push and Stop reach open connections from other threads. The server must be owned by
 * a shared_ptr before Start, and since the accept loop holds one too, Stop is what lets it be
 * destroyed.
 */
#include "control/ws_server.hpp"

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "control/access.hpp"
#include "control/client_session.hpp"
#include "control/router.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "net/interface.hpp"

namespace tavro::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// With this token an operation yields its error code as part of the result instead of throwing, so
// the steps after a co_await, such as the decrement of activeRequests_, run on failure too.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

namespace {

// Limit for one incoming WebSocket message; a longer one makes the read fail, which ends the
// connection.
constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(5);

std::string closeCodeText(unsigned code) {
    switch (code) {
        case 1000: return "(normal)";
        case 1001: return "(going away)";
        case 1002: return "(protocol error)";
        case 1003: return "(unsupported data)";
        case 1005: return "(no status)";
        case 1006: return "(abnormal closure)";
        case 1007: return "(invalid payload data)";
        case 1008: return "(policy violation)";
        case 1009: return "(message too big)";
        case 1010: return "(mandatory extension missing)";
        case 1011: return "(internal server error)";
        case 1015: return "(TLS handshake error)";
        default: return "";
    }
}

// Builds the text for the log. A close frame without a status arrives as code none and is shown as
// 1005; code 1008 with the reason "bye" gives "websocket: close 1008 (policy violation): bye".
std::string closeErrorText(const websocket::close_reason& reason) {
    unsigned code = reason.code == websocket::close_code::none ? 1005u
                                                                : static_cast<unsigned>(reason.code);
    std::string text = fmt::format("websocket: close {}", code);
    if (auto name = closeCodeText(code); !name.empty()) text += " " + name;
    if (!reason.reason.empty()) text += ": " + std::string(reason.reason.data(), reason.reason.size());
    return text;
}


// A peer that is already gone has no endpoint and yields "unknown". IPv6 addresses get brackets,
// as in "[::1]:5000", to keep the port apart from the address.
std::string peerText(const tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "unknown";
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

http::response<http::string_body> textResponse(http::status status, std::string body,
                                               unsigned version, bool keepAlive) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    return res;
}

// A HEAD answer carries the headers of the GET answer (its Content-Length included) and no body;
// body bytes would be read as the start of the next answer on a kept-alive connection.
asio::awaitable<boost::system::error_code> writeResponse(beast::tcp_stream& stream,
                                                         http::response<http::string_body>& res,
                                                         bool headOnly) {
    if (headOnly) {
        http::response_serializer<http::string_body> sr{res};
        auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return ec;
}

}  // namespace

// The marker only has to exist; its content is not read. With an empty setting the answer is false
// without touching the file system.
bool DetectRouterMode() {
    std::string marker = settings::Get(settings::kRouterModeFile);
    struct stat st{};
    return !marker.empty() && ::stat(marker.c_str(), &st) == 0;
}

// ---- one WebSocket client ----

class WSClient : public std::enable_shared_from_this<WSClient>, public ClientSession {
public:
    WSClient(std::shared_ptr<WSServer> server, beast::tcp_stream stream, std::string peer)
        : server_(std::move(server)), ws_(std::move(stream)), peer_(std::move(peer)) {}

    asio::awaitable<void> run(http::request<http::string_body> req);

    void Push(std::string text) override { Send(std::move(text), true); }

    // Keeps one object per key for the life of the connection. Hold("a", x) then Hold("a", y) lets
    // go of x, and Hold("a", nullptr) then lets go of y; a null for an unknown key does nothing.
    void Hold(const std::string& key, std::shared_ptr<void> held) override {
        std::shared_ptr<void> released;
        {
            std::lock_guard lk(heldMu_);
            // A request still running on the pool can get here after the read loop has ended and
            // releaseHeld has emptied the map. Storing the object then would keep it past the
            // disconnect, so it is let go at once.
            if (gone_) {
                released = std::move(held);
            } else if (held) {
                released = std::exchange(held_[key], std::move(held));
            } else if (auto it = held_.find(key); it != held_.end()) {
                released = std::move(it->second);
                held_.erase(it);
            }
        }
        // Released outside the lock: letting go may call back into whoever handed it over.
    }

    // Queues one text frame; safe from any thread.
    void Send(std::string text, bool isPush) {
        // queue_, writing_ and closed_ have no lock: they are touched on the connection's strand,
        // and the post brings callers from other threads there. The captured self keeps the client
        // alive until the task has run.
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text),
                                        isPush]() mutable {
            if (self->closed_) return;
            self->queue_.push_back({std::move(text), isPush});
            // A stream allows one write at a time. If one is in flight, its completion handler
            // picks up the frame just queued.
            if (!self->writing_) self->writeNext();
        });
    }

    // Drops the connection without a close frame.
    void Close() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            // Set before the socket closes, so that Sends arriving later drop their text. Closing
            // the socket then fails the pending read, which ends the loop in run() and leads to
            // its cleanup.
            self->closed_ = true;
            boost::system::error_code ec;
            auto& sock = beast::get_lowest_layer(self->ws_).socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        });
    }

private:
    // Owns the text while it is being written, because asio::buffer only points into it. Appending
    // to a deque does not move its elements, so the front stays valid while further frames are
    // queued.
    struct Outgoing {
        std::string text;
        bool isPush;
    };

    // Called once the read loop has ended; what was held is released outside the lock, as in
    // Hold.
    void releaseHeld() {
        std::unordered_map<std::string, std::shared_ptr<void>> released;
        {
            std::lock_guard lk(heldMu_);
            gone_ = true;
            released.swap(held_);
        }
    }

    // Needs a non-empty queue and the connection's strand. The front frame stays in the queue
    // until its write completes; the handler then pops it and starts the next, so the chain runs
    // until the queue is empty or the client is closed.
    void writeNext() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front().text),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            Outgoing done = std::move(self->queue_.front());
                            self->queue_.pop_front();
                            // A failed frame is logged and dropped, not retried; isPush only picks
                            // the wording of the log line.
                            if (ec) {
                                if (done.isPush) {
                                    log::Error("[WS] Failed to push to client: {}", ec.message());
                                } else {
                                    log::Error("[WS] Failed to write response: {}", ec.message());
                                }
                            }
                            if (self->queue_.empty() || self->closed_) {
                                self->writing_ = false;
                                if (self->closed_) self->queue_.clear();
                            } else {
                                self->writeNext();
                            }
                        });
    }

    // The server's clients_ map points back at this object. That cycle ends when run() calls
    // removeClient or when Stop clears the map.
    std::shared_ptr<WSServer> server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::string peer_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool closed_ = false;
    // Requests run on the blocking pool, so what they hold has a lock of its own.
    std::mutex heldMu_;
    std::unordered_map<std::string, std::shared_ptr<void>> held_;
    // Set under heldMu_ when the read loop has ended. It is separate from closed_, which belongs
    // to the strand and cannot be read from Hold on a pool thread.
    bool gone_ = false;
};

// Runs the connection from the handshake to the disconnect. It takes the request that HttpSession
// has already parsed, since those bytes are gone from the socket and the accept cannot read them
// again.
asio::awaitable<void> WSClient::run(http::request<http::string_body> req) {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(30);
    // A client may stay silent for as long as it likes: there is no idle limit and no ping. Only
    // the handshake is timed.
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);

    auto [aec] = co_await ws_.async_accept(req, kTuple);
    if (aec) {
        log::Error("[WS] Failed to upgrade connection: {}", aec.message());
        co_return;
    }
    // Stop may have run while the handshake was pending. It closes only the clients it finds in
    // the map, so one that registered afterwards would be missed.
    if (server_->stopped_) co_return;
    auto self = shared_from_this();
    server_->addClient(self);

    beast::flat_buffer buf;
    for (;;) {
        // Repeats the check after registering: if Stop emptied the map between the first check and
        // addClient, stopped_ is already set and the loop ends before its first read.
        if (server_->stopped_ || closed_) break;
        auto [ec, n] = co_await ws_.async_read(buf, kTuple);
        if (ec) {
            if (ec == websocket::error::closed) {
                const auto& reason = ws_.reason();
                auto code = static_cast<unsigned>(reason.code);
                // Going away (1001) and abnormal closure (1006) count as ordinary ends and are
                // logged at debug level; other close codes, 1000 among them, are logged as errors.
                if (code != 1001 && code != 1006) {
                    log::Error("[WS] Read error: {}", closeErrorText(reason));
                } else {
                    log::Debug("[WS] Connection closed: {}", closeErrorText(reason));
                }
            } else {
                log::Debug("[WS] Connection closed: {}", ec.message());
            }
            log::Info("[WS] Client disconnected: {}", peer_);
            break;
        }
        if (!ws_.got_text()) {
            log::Warn("[WS] Received non-text message, ignoring");
            // async_read appends to the buffer, so a message left in it would be joined to the
            // next one.
            buf.consume(buf.size());
            continue;
        }
        std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        auto decoded = DecodeRequest(text);
        if (!decoded) {
            log::Error("[WS] Invalid request JSON: {}", decoded.error().error);
            // The client waits for this id; without an id there is nobody to answer.
            if (const auto& partial = decoded.error().request) {
                Send(
                    NewSResponseMessage(*partial, errorResponse(400, decoded.error().error.message))
                        .String(),
                    false);
            }
            continue;
        }
        log::Debug("[WS] Received request: {}", decoded->action);
        // The handler runs off the strand, so a slow one does not hold up reading, and several
        // requests of one client can run at the same time. self keeps the client alive until the
        // answer is queued, even if it has disconnected by then.
        asio::post(runtime::Blocking(), [self, dispatch = server_->opts_.dispatch,
                                         actions = server_->opts_.serviceActions,
                                         request = std::move(*decoded)] {
            SResponse resp;
            try {
                // An action found in both places is run from the service table. Only this path
                // passes the client on; dispatch gets just the action and its parameters.
                if (actions && actions->Has(request.action)) {
                    resp = execAction(*actions, request.action, request.params, self);
                } else {
                    resp = dispatch(request.action, request.params);
                }
            } catch (const std::exception& e) {
                log::Error("[WS] Request handler failed: {}", e.what());
                resp = errorResponse(500, "请求处理失败");
            }
            std::string out;
            try {
                out = NewSResponseMessage(request, resp).String();
            } catch (const std::exception& e) {
                // Without an encoded answer nothing is queued, and the connection carries on with
                // its other requests.
                log::Error("[WS] Failed to marshal response: {}", e.what());
                return;
            }
            self->Send(std::move(out), false);
        });
    }
    // Leaving the map first means later pushes no longer pick this client. closed_ then makes
    // answers still coming from the pool drop out in Send, and releaseHeld turns away objects that
    // running requests try to attach.
    server_->removeClient(this);
    closed_ = true;
    releaseHeld();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
}

// ---- plain HTTP connection (until it upgrades) ----

struct HttpSession : std::enable_shared_from_this<HttpSession> {
    HttpSession(std::shared_ptr<WSServer> server, tcp::socket sock)
        : server(std::move(server)), stream(std::move(sock)) {}

    asio::awaitable<void> run();
    // Unregisters the session and closes its socket (the session never upgraded).
    void forget();
    // Posted to the stream's executor because run() may be using the socket there while Stop calls
    // this from another thread. A pending read or write then fails and run() leaves its loop.
    void Close() {
        asio::post(stream.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream.socket().close(ec);
        });
    }

    std::shared_ptr<WSServer> server;
    beast::tcp_stream stream;
};

// The strand is declared before the acceptor, which is constructed on it; members are initialised
// in declaration order, so swapping them would hand the acceptor an unset strand.
struct WSServer::Impl {
    explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::mutex sessMu;
    // Weak pointers, so the map lets Stop find open sessions without extending their lives. sessMu
    // guards it.
    std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions;
};

asio::awaitable<void> HttpSession::run() {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    bool upgraded = false;
    boost::system::error_code pec;
    // A failure here means the peer has no known address any more, and it is refused like a
    // foreign one.
    auto source = stream.socket().remote_endpoint(pec);
    // Before a single byte is read: a refused source learns nothing, not even "pong".
    if (pec || !net::IsLocalNetworkSource(source.address())) {
        log::Warn("[WS] Refused connection from {}: not a local network address",
                  peerText(stream.socket()));
        forget();
        co_return;
    }
    // One round per request on a kept-alive connection. The parser is new each time because it
    // handles a single message, while buf lives outside the loop since a read may already have
    // taken in bytes of the next request.
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        // The deadline covers the whole read, body included, and also the wait for the next
        // request, so a connection idle for five seconds is closed.
        stream.expires_after(kHeaderTimeout);
        auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
        if (ec) break;
        // Lifts the read deadline, which would otherwise still be running while the answer is
        // written or after the stream has moved into a WSClient.
        stream.expires_never();
        auto req = parser.release();
        std::string_view target(req.target().data(), req.target().size());
        // Without a "?" find returns npos and substr keeps the whole target; "/ws?x=1" gives
        // "/ws".
        std::string_view path = target.substr(0, target.find('?'));
        bool keepAlive = req.keep_alive();

        if (path == "/ws") {
            // Taken now because the stream, and the socket with it, is moved away on a successful
            // upgrade.
            std::string peer = peerText(stream.socket());
            log::Info("[WS] New connection from {}", peer);
            std::string refusal;
            http::status status = http::status::forbidden;
            std::string_view host(req[http::field::host].data(), req[http::field::host].size());
            std::string_view origin(req[http::field::origin].data(),
                                    req[http::field::origin].size());
            bool hostOk = server->hostAllowed(host);
            bool originOk = OriginAllowed(origin);
            // A request that is no upgrade gets 400 whatever its Host and Origin say; an upgrade
            // failing either check gets 403. Both checks are evaluated beforehand so that the log
            // can tell a bad origin from a bad host.
            if (!websocket::is_upgrade(req)) {
                status = http::status::bad_request;
                refusal =
                    "websocket: the client is not using the websocket protocol: 'upgrade' token "
                    "not found in 'Connection' header";
            } else if (!hostOk || !originOk) {
                refusal = "websocket: request origin not allowed by Upgrader.CheckOrigin";
            }
            if (!refusal.empty()) {
                log::Error("[WS] Failed to upgrade connection: {}", refusal);
                if (status == http::status::forbidden && !originOk) {
                    log::Warn("[WS] Refused origin {} from {}", origin, peer);
                }
                auto res = textResponse(status, std::string(http::obsolete_reason(status)) + "\n",
                                        req.version(), false);
                res.set(http::field::sec_websocket_version, "13");
                // Stop waits for this counter to reach zero. It covers just the writing of an
                // answer, so neither idle connections nor open WebSockets delay the shutdown.
                server->activeRequests_++;
                co_await writeResponse(stream, res, req.method() == http::verb::head);
                server->activeRequests_--;
                break;
            }
            {
                // From here on the connection belongs to the WSClient. The entry goes before the
                // stream is moved out, so that a later Stop does not find a session without a
                // socket.
                std::lock_guard lk(server->impl_->sessMu);
                server->impl_->sessions.erase(this);
            }
            upgraded = true;
            auto client = std::make_shared<WSClient>(server, std::move(stream), std::move(peer));
            co_await client->run(std::move(req));
            co_return;
        }

        server->activeRequests_++;
        http::response<http::string_body> res;
        if (path == "/ping") {
            res = textResponse(http::status::ok, "pong", req.version(), keepAlive);
        } else {
            res = textResponse(http::status::not_found, "404 page not found\n", req.version(),
                               keepAlive);
        }
        auto wec = co_await writeResponse(stream, res, req.method() == http::verb::head);
        server->activeRequests_--;
        if (wec || !keepAlive || server->stopped_) break;
    }
    if (!upgraded) forget();
}

// Erasing an absent entry does nothing, and errors from shutting down a socket the peer has
// already closed are ignored.
void HttpSession::forget() {
    {
        std::lock_guard lk(server->impl_->sessMu);
        server->impl_->sessions.erase(this);
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

// ---- server ----

std::shared_ptr<WSServer> WSServer::New(std::shared_ptr<const ActionTable> serviceActions) {
    Options opts;
    opts.serviceActions = std::move(serviceActions);
    opts.routerMode = DetectRouterMode();
    // Router mode listens on all IPv4 interfaces, otherwise only this machine can connect.
    // HttpSession::run checks the source address in both cases.
    opts.host = opts.routerMode ? "0.0.0.0" : "127.0.0.1";
    long long port = settings::GetInt(settings::kControlPort);
    // Values outside 1 to 65535, such as 0 or 70000, fall back to 1777. A free port can therefore
    // be requested only through Options.
    opts.port = (port > 0 && port < 65536) ? static_cast<std::uint16_t>(port) : 1777;
    return New(std::move(opts));
}

std::shared_ptr<WSServer> WSServer::New(Options opts) {
    if (!opts.dispatch) {
        opts.dispatch = [](const std::string& action, const SRequestParams& params) {
            return execAction(action, params);
        };
    }
    // The constructor is private, which rules out make_shared. Start and Stop call
    // shared_from_this, so the object has to live in a shared_ptr.
    auto server = std::shared_ptr<WSServer>(new WSServer(std::move(opts)));
    log::Info("[WS] Creating WebSocket server on {} (router_mode={})", server->Addr(),
              server->opts_.routerMode);
    if (server->opts_.installPusher) {
        // The pusher is registered for the whole process; a strong pointer in it would keep the
        // server alive. Once the server is gone, pushes through it do nothing.
        std::weak_ptr<WSServer> weak = server;
        SetMessagePusher([weak](std::string text) {
            if (auto s = weak.lock()) s->Push(std::move(text));
        });
    }
    log::Info("[WS] WebSocket server initialized on {}", server->Addr());
    return server;
}

WSServer::WSServer(Options opts) : opts_(std::move(opts)), impl_(new Impl(runtime::Io())) {
    // Gives Addr() a value for the log before Start; Start replaces it with the port really bound.
    boundPort_ = opts_.port;
}

// Defined here because the header only declares Impl, and destroying the unique_ptr needs the
// complete type.
WSServer::~WSServer() = default;

std::string WSServer::Addr() const { return fmt::format("{}:{}", opts_.host, boundPort_.load()); }

size_t WSServer::ClientCount() const {
    std::lock_guard lk(mu_);
    return clients_.size();
}

bool WSServer::hostAllowed(std::string_view host) const {
    if (opts_.routerMode) return true;
    std::string port = std::to_string(boundPort_.load());
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

void WSServer::addClient(const std::shared_ptr<WSClient>& c) {
    std::lock_guard lk(mu_);
    clients_[c.get()] = c;
    log::Debug("[WS] Client added, total clients: {}", clients_.size());
}

void WSServer::removeClient(WSClient* c) {
    std::lock_guard lk(mu_);
    // After Stop has cleared the map there is nothing left to erase, and the log line is skipped.
    if (clients_.erase(c) > 0) {
        log::Debug("[WS] Client removed, remaining clients: {}", clients_.size());
    }
}

// Copies the client list under the lock and sends without it. The shared pointers keep a client
// valid if it is removed in between, and its Send then drops the text once it is closed.
void WSServer::Push(std::string text) {
    std::vector<std::shared_ptr<WSClient>> targets;
    {
        std::lock_guard lk(mu_);
        for (auto& [_, c] : clients_) targets.push_back(c);
    }
    log::Debug("[WS] Pushing message to {} client(s)", targets.size());
    for (auto& c : targets) c->Send(text, true);
}

Result<> WSServer::Start() {
    log::Info("[WS] Server starting on {}...", Addr());
    boost::system::error_code ec;
    // Accepts a literal IP address only; a host name is not resolved and makes Start fail.
    auto addr = asio::ip::make_address(opts_.host, ec);
    if (ec) return failf("listen tcp {}: {}", Addr(), ec.message());
    tcp::endpoint ep(addr, opts_.port);
    auto& acc = impl_->acceptor;
    // ec is captured by reference, so the message shows the step that has just failed. The
    // acceptor is closed again on the way out.
    auto listenError = [&](std::string_view op) {
        Error err(fmt::format("listen tcp {}: {}: {}", Addr(), op, ec.message()), ec);
        log::Error("[WS] Server error: {}", err);
        log::Error("[WS] Service will exit with error: {}", err);
        boost::system::error_code ignored;
        acc.close(ignored);
        return std::unexpected(err);
    };
    acc.open(ep.protocol(), ec);
    if (ec) return listenError("socket");
    // Lets a restarted service bind while connections of its predecessor linger in TIME_WAIT. An
    // error here is not checked; bind overwrites ec.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return listenError("bind");
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError("listen");
    // With port 0 the system picks the port during bind. It has to be stored before the accept
    // loop starts, because hostAllowed compares against it.
    boundPort_ = acc.local_endpoint(ec).port();

    auto self = shared_from_this();
    // The loop runs on the same strand to which Stop posts the acceptor's close, so the two never
    // touch it at once. Each accepted socket gets a strand of its own.
    asio::co_spawn(
        impl_->strand,
        [self]() -> asio::awaitable<void> {
            for (;;) {
                auto [aec, sock] =
                    co_await self->impl_->acceptor.async_accept(asio::make_strand(runtime::Io()),
                                                                kTuple);
                if (aec) {
                    // Closing the acceptor aborts the pending accept, which is the normal way out.
                    // If Stop falls into the back-off below, the next accept fails and stopped_
                    // ends the loop.
                    if (self->stopped_ || aec == asio::error::operation_aborted) break;
                    log::Error("[WS] Server error: {}", aec.message());
                    // Out of descriptors and similar: back off instead of spinning.
                    asio::steady_timer t(self->impl_->strand, std::chrono::milliseconds(100));
                    co_await t.async_wait(kTuple);
                    continue;
                }
                auto session = std::make_shared<HttpSession>(self, std::move(sock));
                {
                    std::lock_guard lk(self->impl_->sessMu);
                    self->impl_->sessions[session.get()] = session;
                }
                asio::co_spawn(session->stream.get_executor(), session->run(), asio::detached);
            }
        },
        asio::detached);
    log::Info("[WS] Server started successfully on {}", Addr());
    return {};
}

// Blocks the calling thread, polling every 10 ms, so it does not belong on an I/O thread that has
// to finish the writes it waits for.
Result<> WSServer::Stop() {
    log::Info("[WS] Stopping server...");
    // Set before the map is cleared: a client registering at the same moment is either in the map
    // and closed below, or sees the flag before it reads.
    stopped_ = true;
    {
        std::lock_guard lk(mu_);
        for (auto& [_, c] : clients_) c->Close();
        clients_.clear();
    }
    asio::post(impl_->strand, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->impl_->acceptor.close(ec);
    });
    // Running plain HTTP requests get up to the shutdown limit to finish; idle ones close now.
    auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    while (activeRequests_ > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Result<> result;
    // Running into the deadline only changes the result; the remaining sessions are closed all the
    // same.
    if (activeRequests_ > 0) result = fail("context deadline exceeded");
    std::vector<std::shared_ptr<HttpSession>> open;
    {
        std::lock_guard lk(impl_->sessMu);
        for (auto& [_, w] : impl_->sessions) {
            if (auto s = w.lock()) open.push_back(std::move(s));
        }
    }
    // Works on strong pointers collected beforehand, so sessMu, which forget() also takes, is free
    // again by now.
    for (auto& s : open) s->Close();
    log::Info("[WS] Server stopped");
    return result;
}

}  // namespace tavro::control
