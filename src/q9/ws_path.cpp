// Opening one path (TCP through the direct dialer, optional TLS, the q9 WebSocket upgrade) and the
// adapter over the upgraded connection: whole messages, our own heartbeat with RTT samples.
#include "q9/ws_path.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cmath>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/log.hpp"
#include "entry/ca_pool.hpp"
#include "net/direct_dialer.hpp"
#include "q9/codec/frame.hpp"
#include "q9/coalescing_stream.hpp"

namespace tavro::q9 {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = SteadyClock::time_point::max();
// The most a path holds back of one outgoing message before writing it anyway: two frames.
constexpr std::size_t kHoldLimit = 64 * 1024;
// One whole multiplexer frame (header and largest payload): the usual message needs no regrowth.
constexpr std::size_t kReadReserve = 32 * 1024 + 64;
// What the WebSocket layer accepts by default; a multiplexer frame needs 32 KiB.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

Error fromCode(const beast::error_code& ec) {
    return Error(ec.message(), ec);
}

template <class Stream>
class BeastAdapter : public WSAdapter, public std::enable_shared_from_this<BeastAdapter<Stream>> {
  public:
    // `fragment`: the largest fragment of an outgoing message. `compressed`: whether the
    // server accepted compression, in which case the WebSocket layer writes data messages.
    BeastAdapter(std::unique_ptr<websocket::stream<Stream>> ws,
                 std::chrono::milliseconds pingInterval, std::shared_ptr<asio::ssl::context> tls,
                 std::size_t fragment, bool compressed)
        : tls_(std::move(tls)),
          ws_(std::move(ws)),
          fragment_(fragment),
          compressed_(compressed),
          pingInterval_(pingInterval),
          pingTimer_(std::make_shared<asio::steady_timer>(ws_->get_executor())),
          flushSignal_(ws_->get_executor(), kNever) {
        beast::error_code ec;
        auto ep = beast::get_lowest_layer(*ws_).remote_endpoint(ec);
        if (!ec)
            remote_ = ep.address().is_v6()
                          ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                          : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }

    // Apart from the constructor: the heartbeat holds the adapter weakly, which needs
    // shared_from_this.
    void Start() {
        std::weak_ptr<BeastAdapter> weak = this->shared_from_this();
        // Beast answers the server's pings itself; only pongs to our own pings matter here.
        ws_->control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
            if (auto self = weak.lock(); self && kind == websocket::frame_type::pong)
                self->onPong(payload);
        });
        asio::co_spawn(ws_->get_executor(), pingLoop(weak, pingTimer_, pingInterval_),
                       asio::detached);
        log::Debug(
            "[ws-adapter] connection created with heartbeat and RTT measurement (pongWait: {})",
            "20s");
    }

    asio::awaitable<Result<std::vector<std::uint8_t>>> ReadMessage() override {
        if (!compressed_) co_return co_await readFrames();
        // Straight into the vector that is handed on: no copy of the message on the way.
        std::vector<std::uint8_t> msg;
        msg.reserve(kReadReserve);
        auto buf = asio::dynamic_buffer(msg);
        auto [ec, n] = co_await ws_->async_read(buf, kAwait);
        if (ec == websocket::error::closed || ec == asio::error::eof) co_return fail(kPathEOF);
        if (ec) co_return std::unexpected(fromCode(ec));
        co_return msg;
    }

    asio::awaitable<Result<void>> WriteMessage(std::span<const std::uint8_t> msg) override {
        if (compressed_ && WorthCompressing(msg)) {
            auto [ec, n] = co_await ws_->async_write(asio::buffer(msg.data(), msg.size()), kAwait);
            if (ec) co_return std::unexpected(fromCode(ec));
            co_return Result<void>{};
        }
        // Framed below the WebSocket layer: the same fragments on the wire, at a fraction of
        // the cost of the layer's fragment-by-fragment writes. Uncompressed, so also the way a
        // message goes that is not worth compressing.
        auto [ec, n] = co_await ws_->next_layer().async_write_message(msg, fragment_, kAwait);
        if (ec) co_return std::unexpected(fromCode(ec));
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> WriteMessageParts(std::span<const std::uint8_t> head,
                                                    std::span<const std::uint8_t> body) override {
        // Compressing costs far more than joining the parts.
        if (compressed_) {
            auto r = co_await WSAdapter::WriteMessageParts(head, body);
            co_return r;
        }
        auto [ec, n] =
            co_await ws_->next_layer().async_write_message(head, body, fragment_, kAwait);
        if (ec) co_return std::unexpected(fromCode(ec));
        co_return Result<void>{};
    }

    asio::awaitable<bool> Flush(std::chrono::milliseconds limit) override {
        if (closed_) co_return false;
        auto self = this->shared_from_this();
        const auto token = fmt::format("flush-{}", ++flushSeq_);
        flushWanted_ = token;
        // Also an RTT sample; the heartbeat's own ping may be outstanding, which is fine: any
        // pong clears the clock.
        stampPing();
        websocket::ping_data payload(token.c_str());
        auto [ec] = co_await ws_->async_ping(payload, kAwait);
        if (ec) {
            flushWanted_.reset();
            co_return false;
        }
        flushSignal_.expires_after(limit);
        while (flushWanted_ && !closed_) {
            auto [wec] = co_await flushSignal_.async_wait(kAwait);
            if (!wec) break;  // the limit passed
        }
        bool ok = !flushWanted_ && !closed_;
        flushWanted_.reset();
        co_return ok;
    }

    void Close() override {
        if (closed_) return;
        closed_ = true;
        pingTimer_->cancel();
        flushSignal_.cancel();
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(*ws_);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    void SetRTTCallback(RTTCallback cb) override { onRTT_ = std::move(cb); }
    std::string RemoteAddr() const override { return remote_; }

  private:
    // Without compression the path parses frames itself, straight from the layer's read buffer
    // into the message: the WebSocket layer reads a 32 KiB message in some twenty steps of at
    // most 1.5 KiB, each a pass through TLS and the scheduler, and that cost a download more
    // client CPU than decrypting it. Answers what the WebSocket layer answered: pings with
    // pongs, the server's close with a close.
    asio::awaitable<Result<std::vector<std::uint8_t>>> readFrames() {
        if (readError_) co_return std::unexpected(*readError_);
        auto r = co_await readFramesOnce();
        if (!r) readError_ = r.error();
        co_return r;
    }

    asio::awaitable<Result<std::vector<std::uint8_t>>> readFramesOnce() {
        auto& layer = ws_->next_layer();
        std::vector<std::uint8_t> msg;
        bool inMessage = false;
        for (;;) {
            auto head = layer.Buffered();
            auto h = ParseWsFrameHeader(head.data(), head.size());
            if (!h) {
                if (auto f = co_await fill(); !f) co_return std::unexpected(f.error());
                continue;
            }
            if (auto bad = violation(*h, inMessage)) co_return failf("websocket: {}", bad);
            layer.Consume(h->size);
            if (h->control()) {
                while (layer.Buffered().size() < h->length)
                    if (auto f = co_await fill(); !f) co_return std::unexpected(f.error());
                auto bytes = layer.Buffered().first(static_cast<std::size_t>(h->length));
                std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
                layer.Consume(payload.size());
                if (h->opcode == 0x8) {
                    // Our close echoes the server's status code, as the protocol asks.
                    payload.resize(payload.size() >= 2 ? 2 : 0);
                    auto [ec, n] = co_await layer.async_write_control(0x8, payload, kAwait);
                    if (ec) log::Debug("[ws-adapter] close answer failed: {}", ec.message());
                    co_return fail(kPathEOF);
                }
                if (h->opcode == 0x9) {
                    answerPing(std::move(payload));
                } else {
                    onPong(beast::string_view(reinterpret_cast<const char*>(payload.data()),
                                              payload.size()));
                }
                continue;
            }
            if (h->length > kMaxMessage - msg.size())
                co_return failf("websocket: message larger than {} bytes", kMaxMessage);
            if (!inMessage) msg.reserve(std::max<std::size_t>(kReadReserve, h->length));
            inMessage = true;
            for (auto left = static_cast<std::size_t>(h->length); left > 0;) {
                auto bytes = layer.Buffered();
                if (bytes.empty()) {
                    if (auto f = co_await fill(); !f) co_return std::unexpected(f.error());
                    continue;
                }
                auto k = std::min(left, bytes.size());
                msg.insert(msg.end(), bytes.data(), bytes.data() + k);
                layer.Consume(k);
                left -= k;
            }
            if (h->fin) co_return msg;
        }
    }

    // What makes a frame from the server unacceptable, if anything.
    static const char* violation(const WsFrameHeader& h, bool inMessage) {
        if (h.rsv != 0) return "reserved bits set without an extension";
        if (h.masked) return "masked frame from the server";
        switch (h.opcode) {
            case 0x0:
                return inMessage ? nullptr : "continuation frame outside a message";
            case 0x1:
            case 0x2:
                return inMessage ? "new message before the last one ended" : nullptr;
            case 0x8:
            case 0x9:
            case 0xA:
                if (!h.fin) return "fragmented control frame";
                return h.length > 125 ? "control frame longer than 125 bytes" : nullptr;
            default:
                return "unknown opcode";
        }
    }

    asio::awaitable<Result<void>> fill() {
        auto& layer = ws_->next_layer();
        auto space = layer.ReadSpace();
        auto [ec, n] = co_await layer.next_layer().async_read_some(
            asio::buffer(space.data(), space.size()), kAwait);
        layer.Commit(n);
        if (n > 0) co_return Result<void>{};
        if (!ec || ec == asio::error::eof) co_return fail(kPathEOF);
        co_return std::unexpected(fromCode(ec));
    }

    // Beside the reader, which must not wait for a write to the server.
    void answerPing(std::vector<std::uint8_t> payload) {
        asio::co_spawn(
            ws_->get_executor(),
            [self = this->shared_from_this(),
             payload = std::move(payload)]() -> asio::awaitable<void> {
                auto [ec, n] =
                    co_await self->ws_->next_layer().async_write_control(0xA, payload, kAwait);
                if (ec) log::Debug("[ws-adapter] pong failed: {}", ec.message());
            },
            asio::detached);
    }

    void stampPing() {
        if (!lastPing_) lastPing_ = SteadyClock::now();
    }

    void onPong(beast::string_view payload) {
        if (flushWanted_ && payload == *flushWanted_) {
            flushWanted_.reset();
            flushSignal_.cancel();
        }
        // An unsolicited pong measures nothing.
        if (!lastPing_) return;
        auto rtt = SteadyClock::now() - *lastPing_;
        lastPing_.reset();
        log::Trace("[ws-adapter] RTT measured via ping-pong: {}µs",
                   std::chrono::duration_cast<std::chrono::microseconds>(rtt).count());
        if (onRTT_) onRTT_(rtt);
    }

    // Holds the adapter weakly: a strong reference in the pending timer wait would make the
    // adapter own its own coroutine and never die.
    static asio::awaitable<void> pingLoop(std::weak_ptr<BeastAdapter> weak,
                                          std::shared_ptr<asio::steady_timer> timer,
                                          std::chrono::milliseconds interval) {
        for (;;) {
            timer->expires_after(interval);
            auto [ec] = co_await timer->async_wait(kAwait);
            auto self = weak.lock();
            if (ec || !self || self->closed_) co_return;
            self->lastPing_ = SteadyClock::now();
            // Beast runs one ping beside one data write on the same strand; no extra lock.
            auto [pec] = co_await self->ws_->async_ping({}, kAwait);
            if (pec) {
                self->lastPing_.reset();
                log::Debug("[ws-adapter] ping failed: {}", pec.message());
            }
        }
    }

    std::shared_ptr<asio::ssl::context> tls_;  // borrowed by the stream: destroyed after it
    std::unique_ptr<websocket::stream<Stream>> ws_;
    std::size_t fragment_;
    bool compressed_;
    std::chrono::milliseconds pingInterval_;
    std::shared_ptr<asio::steady_timer> pingTimer_;
    asio::steady_timer flushSignal_;
    std::optional<std::string> flushWanted_;
    std::uint64_t flushSeq_ = 0;
    bool closed_ = false;
    std::optional<Error> readError_;  // a frame reader that failed stays failed
    std::optional<SteadyClock::time_point> lastPing_;
    RTTCallback onRTT_;
    std::string remote_;
};

// Compression is offered with both no-context-takeover parameters, which keeps the memory of a
// path small and lets every message be inflated on its own.
template <class Ws>
void configure(Ws& ws, const TunnelURL& url, const std::string& sessionId,
               const PathOptions& opts) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    pmd.server_no_context_takeover = true;
    pmd.client_no_context_takeover = true;
    pmd.compLevel = 1;
    // Beast's default (4) ends a deflate block, with two Huffman trees built, every 1 KiB of
    // literals: on incompressible data that made compressing cost some 70 CPU seconds per GiB.
    // zlib's own default ends one every 16 KiB; the extra state is per path, not per stream.
    pmd.memLevel = 8;
    ws.set_option(pmd);
    // Messages leave in fragments of `writeFragment` bytes (4096 by default, what tunnel
    // servers have always been sent). With a whole frame in one fragment (32 KiB and more) it
    // is masked and handed to TLS in one piece instead of eight: about twice the upload speed.
    ws.auto_fragment(true);
    ws.write_buffer_bytes(opts.writeFragment);
    ws.binary(true);
    websocket::stream_base::timeout t;
    t.handshake_timeout = opts.handshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;  // our own heartbeat measures RTT
    ws.set_option(t);
    auto h = makeUpgradeHeaders(url, sessionId);
    if (!h.authorization.empty())
        log::Trace("{} websocketUpgrade: auth user={}", opts.logPrefix, url.user);
    ws.set_option(websocket::stream_base::decorator([h](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, kUserAgent);
        if (!h.sessionId.empty()) req.set("X-Q9-Session-Id", h.sessionId);
        if (!h.authorization.empty()) req.set(beast::http::field::authorization, h.authorization);
    }));
}

// The HTTP upgrade; true when the server accepted compression. A refusal reports its status and,
// for 401 and 402, fires the auth callback.
template <class Ws>
asio::awaitable<Result<bool>> upgrade(Ws& ws, const TunnelURL& url, const PathOptions& opts) {
    websocket::response_type res;
    const std::string host = url.host;
    const std::string target(kPathTarget);
    auto [ec] = co_await ws.async_handshake(res, host, target, kAwait);
    if (!ec) {
        // Beast would quietly follow a server that keeps a compression context; such an answer
        // is refused, as both sides must start every message afresh.
        auto ext = std::string(res[beast::http::field::sec_websocket_extensions]);
        if (ext.find("permessage-deflate") != std::string::npos &&
            (ext.find("server_no_context_takeover") == std::string::npos ||
             ext.find("client_no_context_takeover") == std::string::npos)) {
            log::Warn(
                "{} websocketUpgrade: Dial failed (status=101): websocket: invalid compression "
                "negotiation",
                opts.logPrefix);
            co_return fail("websocket: invalid compression negotiation");
        }
        co_return ext.find("permessage-deflate") != std::string::npos;
    }
    int status = ec == websocket::error::upgrade_declined ? static_cast<int>(res.result_int()) : 0;
    if ((status == 401 || status == 402) && opts.onAuthError)
        asio::post(ws.get_executor(), [cb = opts.onAuthError, status] { cb(status); });
    log::Warn("{} websocketUpgrade: Dial failed (status={}): {}", opts.logPrefix, status,
              ec.message());
    if (status != 0) co_return fail("websocket: bad handshake");
    co_return std::unexpected(fromCode(ec));
}

asio::awaitable<Result<std::shared_ptr<WSAdapter>>> upgradePlain(tcp::socket sock, TunnelURL url,
                                                                 std::string sessionId,
                                                                 PathOptions opts) {
    using Layer = CoalescingWriteStream<tcp::socket>;
    auto ws = std::make_unique<websocket::stream<Layer>>(std::move(sock));
    configure(*ws, url, sessionId, opts);
    auto up = co_await upgrade(*ws, url, opts);
    if (!up) co_return std::unexpected(up.error());
    ws->next_layer().StartFraming(kHoldLimit);
    auto a = std::make_shared<BeastAdapter<Layer>>(std::move(ws), opts.pingInterval, nullptr,
                                                   opts.writeFragment, *up);
    a->Start();
    co_return a;
}

asio::awaitable<Result<std::shared_ptr<WSAdapter>>> upgradeTls(tcp::socket sock, TunnelURL url,
                                                               std::string sessionId,
                                                               PathOptions opts) {
    // TLS straight on the socket, as a plain TLS client has it: every record read or written
    // passes through no timeout-keeping stream layer (the WebSocket layer keeps its own timers,
    // and the TLS handshake is bounded below), and the framing layer above already hands TLS
    // one flat buffer per write.
    using Tls = asio::ssl::stream<tcp::socket>;
    using Layer = CoalescingWriteStream<Tls>;
    if (!opts.tls) co_return fail("tls: no trusted certificate authorities");
    auto ws = std::make_unique<websocket::stream<Layer>>(std::move(sock), *opts.tls);
    auto& tls = ws->next_layer().next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        co_return fail("tls: setting the server name failed");
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    // The handshake's time limit: the socket's operations are cancelled when it passes. The
    // guard's handler runs on the socket's strand, which need not be this coroutine's
    // executor, so the two share atomic flags: a guard that fires after the handshake ended
    // sees `ended` and leaves the socket alone.
    auto& lowest = tls.next_layer();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer guard(lowest.get_executor());
    guard.expires_after(opts.handshakeTimeout);
    guard.async_wait([&lowest, ended, timedOut](boost::system::error_code ec) {
        if (ec || *ended) return;
        *timedOut = true;
        lowest.cancel(ec);
    });
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
    *ended = true;
    guard.cancel();
    if (hec && *timedOut) hec = beast::error::timeout;
    if (hec) {
        log::Warn("{} websocketUpgrade: Dial failed (status=0): {}", opts.logPrefix, hec.message());
        co_return failf("tls: {}", hec.message());
    }
    configure(*ws, url, sessionId, opts);
    auto up = co_await upgrade(*ws, url, opts);
    if (!up) co_return std::unexpected(up.error());
    ws->next_layer().StartFraming(kHoldLimit);
    auto a = std::make_shared<BeastAdapter<Layer>>(std::move(ws), opts.pingInterval, opts.tls,
                                                   opts.writeFragment, *up);
    a->Start();
    co_return a;
}

Result<std::shared_ptr<asio::ssl::context>> contextWithStore(X509_STORE* store) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (store == nullptr) return fail("tls: no trusted certificate authorities");
    SSL_CTX_set_cert_store(ctx->native_handle(), store);  // takes ownership
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

}  // namespace

asio::awaitable<Result<void>> WSAdapter::WriteMessageParts(std::span<const std::uint8_t> head,
                                                           std::span<const std::uint8_t> body) {
    auto msg = JoinParts(head, body);
    auto r = co_await WriteMessage(msg);
    co_return r;
}

bool WorthCompressing(std::span<const std::uint8_t> msg) {
    // Below this a message is mostly frame header and deflate's own framing.
    constexpr std::size_t kMinSize = 128;
    constexpr std::size_t kSample = 1024;
    // Bits per byte of the sample's byte distribution above which deflate gains little: random
    // bytes measure about 7.8 on 1 KiB, text and markup 4 to 6.
    constexpr double kMaxEntropy = 7.0;
    if (msg.size() < kMinSize) return false;
    auto sample = msg.first(std::min(msg.size(), kSample));
    std::array<std::uint32_t, 256> counts{};
    for (auto b : sample) ++counts[b];
    double n = static_cast<double>(sample.size());
    double entropy = 0;
    for (auto c : counts) {
        if (c == 0) continue;
        double p = static_cast<double>(c) / n;
        entropy -= p * std::log2(p);
    }
    return entropy < kMaxEntropy;
}

Result<std::shared_ptr<asio::ssl::context>> NewTunnelTlsContext() {
    auto pool = entry::GetCaPool();
    if (!pool || pool->Size() == 0) return fail("tls: no trusted certificate authorities");
    return contextWithStore(pool->NewStore());
}

Result<std::shared_ptr<asio::ssl::context>> NewTunnelTlsContext(std::string_view caPem) {
    entry::CaPool pool;
    if (pool.AddPem(caPem) == 0) return fail("tls: no trusted certificate authorities");
    return contextWithStore(pool.NewStore());
}

asio::awaitable<Result<std::shared_ptr<WSAdapter>>> createWebSocketConn(Strand strand,
                                                                        const TunnelURL& url,
                                                                        std::string addr,
                                                                        std::string sessionId,
                                                                        PathOptions opts) {
    if (addr.empty()) co_return fail("no address available");
    auto dialed = co_await net::DialDirect("tcp", addr, opts.connectTimeout);
    if (!dialed) co_return failWrap(fmt::format("tcp dial to {} failed", addr), dialed.error());
    // Every later operation of the path runs on the session's strand.
    beast::error_code ec;
    auto protocol = dialed->local_endpoint(ec).protocol();
    if (ec) co_return failWrap(fmt::format("tcp dial to {} failed", addr), fromCode(ec));
    tcp::socket sock(strand, protocol, dialed->release());
    sock.set_option(tcp::no_delay(true), ec);
    // Two statements, not one conditional: GCC 12 destroys temporaries of a co_await
    // expression twice.
    Result<std::shared_ptr<WSAdapter>> r = fail("unreachable");
    TunnelURL u = url;
    if (u.useTLS()) {
        r = co_await upgradeTls(std::move(sock), u, sessionId, opts);
    } else {
        r = co_await upgradePlain(std::move(sock), u, sessionId, opts);
    }
    if (!r) co_return failWrap("websocket upgrade failed", r.error());
    co_return r;
}

}  // namespace tavro::q9
