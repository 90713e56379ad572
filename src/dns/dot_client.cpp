/*
 * Carries DNS messages over one TLS connection to an upstream, one exchange at a time. A query is
 * parsed, then handed to a round trip on the client's strand, which takes a one-slot lock,
 * connects if there is no connection yet, writes the length-prefixed message and reads the reply;
 * the reply is then compared with the query. The connection pointer belongs to the strand, while
 * the closed flag and the last-use time are atomics that other threads may read. Once closed, a
 * client refuses to connect again, so callers need a new one.
 */
#include "dns/dot_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "dns/dot_response.hpp"

namespace tavro::dns {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// With this token an operation returns its error code as a value instead of throwing, so each
// await below has to look at the code itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool sameName(std::string_view a, std::string_view b) {
    a = StripDot(a);
    b = StripDot(b);
    return std::ranges::equal(a, b, [](char x, char y) {
        // The casts matter: std::tolower is undefined for a negative char, and names on the wire
        // may hold bytes above 127.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Cancels the socket's operations when the deadline passes. The handler may run after the guard
// is gone, so it shares only the flag and a weak reference.
class DeadlineGuard {
  public:
    DeadlineGuard(const asio::any_io_executor& ex, SteadyTime deadline,
                  std::weak_ptr<tcp::socket> sock)
        : timer_(ex, deadline) {
        timer_.async_wait([fired = fired_, sock](boost::system::error_code ec) {
            // The destructor's cancel arrives here as an error, so a guard that ends in time
            // leaves the flag false.
            if (ec) return;
            *fired = true;
            if (auto s = sock.lock()) s->cancel(ec);
        });
    }
    ~DeadlineGuard() { timer_.cancel(); }
    // The error an operation ended with, as the caller should see it.
    boost::system::error_code Outcome(boost::system::error_code ec) const {
        // An operation cut off by the guard ends as "aborted", which becomes a timeout here. An
        // operation that succeeded stays a success even if the timer has fired meanwhile.
        return ec && *fired_ ? asio::error::timed_out : ec;
    }

  private:
    // Shared with the timer handler, which may outlive the guard and still write to it.
    std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
    asio::steady_timer timer_;
};

// The parameters are taken by value so that the coroutine frame keeps the socket and both strings
// alive across its suspensions, even when the caller's timer wins.
asio::awaitable<boost::system::error_code> dial(std::shared_ptr<tcp::socket> sock,
                                                std::string host, std::string port) {
    tcp::resolver resolver(sock->get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(*sock, results, kAwait);
    co_return cec;
}

// The empty code for a timeout keeps the pool from retrying, since the time is already spent. Any
// other I/O error counts as a lost connection and may be asked again.
std::error_code lostOrTimedOut(const boost::system::error_code& ec) {
    return ec == asio::error::timed_out ? std::error_code{} : kDoTConnectionLost;
}

bool isAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

struct DoTClient::Conn {
    // The socket is shared so a deadline guard can cancel it without owning the stream.
    std::shared_ptr<tcp::socket> sock;
    // Refers to the socket owned by `sock`, which must stay declared first so that it is
    // initialised before the stream and released after it.
    asio::ssl::stream<tcp::socket&> tls;
    Conn(std::shared_ptr<tcp::socket> s, asio::ssl::context& ctx)
        : sock(std::move(s)), tls(*sock, ctx) {}
};

Result<void> CheckAnswer(const Message& query, const Message& answer) {
    if (!answer.IsResponse()) return fail("answer refused: not a response");
    if (answer.Id() != query.Id())
        return failf("answer refused: id mismatch (sent {}, got {})", query.Id(), answer.Id());
    auto q = query.FirstQuestion();
    // A query without a question can be matched by its id alone.
    if (!q) return {};
    auto a = answer.FirstQuestion();
    if (!a) return fail("answer refused: no question");
    if (!sameName(q->name, a->name) || q->type != a->type || q->klass != a->klass)
        return failf("answer refused: question mismatch (asked {} {}, got {} {})", q->name,
                     TypeName(q->type), a->name, TypeName(a->type));
    return {};
}

std::shared_ptr<DoTClient> DoTClient::New(asio::any_io_executor ex, std::string_view server,
                                          std::shared_ptr<asio::ssl::context> tls,
                                          DoTClientOptions opts) {
    // The constructor is private, which rules out make_shared. The client must be owned by a
    // shared_ptr because Close and Exchange call shared_from_this.
    return std::shared_ptr<DoTClient>(new DoTClient(std::move(ex), server, std::move(tls), opts));
}

// Does no network I/O; the first query dials. The lock channel has a capacity of one, and the last
// use starts at the present so that a new client does not look idle.
DoTClient::DoTClient(asio::any_io_executor ex, std::string_view server,
                     std::shared_ptr<asio::ssl::context> tls, DoTClientOptions opts)
    : strand_(asio::make_strand(ex)),
      server_(ParseDoTServer(server)),
      tls_(std::move(tls)),
      opts_(opts),
      lock_(strand_, 1),
      lastUsed_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

DoTClient::~DoTClient() = default;

SteadyTime DoTClient::LastUsed() const {
    return SteadyTime(SteadyTime::duration(lastUsed_.load()));
}

void DoTClient::Close() {
    closed_ = true;  // at once, so the pool stops handing it out
    // The connection may be touched only on the strand, so the teardown is posted there; the
    // captured pointer keeps the client alive until it has run.
    asio::post(strand_, [self = shared_from_this()] { self->closeLocked(); });
}

// Must run on the strand. Calling it again is harmless, because the connection is already gone by
// then.
void DoTClient::closeLocked() {
    closed_ = true;
    if (!conn_) return;
    boost::system::error_code ec;
    // Closing the socket aborts whatever is in flight on it; a TLS close_notify could stall on
    // a peer that no longer reads.
    conn_->sock->close(ec);
    // Drops only this reference: a round trip in flight holds its own, so its stream stays valid
    // until its aborted operation returns.
    conn_.reset();
}

// The caller holds the lock and runs on the strand. A failed attempt leaves `conn_` empty and does
// not set `closed_`, so a later query may dial again.
asio::awaitable<Result<void>> DoTClient::connectLocked() {
    if (closed_) co_return fail("client closed", kDoTConnectionLost);
    if (conn_) co_return Result<void>{};
    log::Debug("[dot] 连接到 {}...", server_.address);
    auto sock = std::make_shared<tcp::socket>(strand_);
    {
        // The dial is bounded as a whole: name resolution and every address tried.
        asio::steady_timer limit(strand_, opts_.dialTimeout);
        // Whichever side finishes first cancels the other: index 0 is the dial with its own error
        // code, index 1 the time limit.
        auto r = co_await (dial(sock, server_.host, server_.port) || limit.async_wait(kAwait));
        boost::system::error_code ec =
            r.index() == 1 ? asio::error::timed_out : std::get<0>(r);
        if (ec) co_return failf("TCP dial failed: dial tcp {}: {}", server_.address, ec.message());
    }
    boost::system::error_code ec;
    // Turns off Nagle's algorithm so that a small query is not held back. The error is ignored, as
    // the connection works without the option.
    sock->set_option(tcp::no_delay(true), ec);

    auto conn = std::make_shared<Conn>(sock, *tls_);
    // Server name indication carries host names only (RFC 6066); an address is still verified
    // against the certificate's IP entries.
    if (!isAddress(server_.serverName) &&
        !SSL_set_tlsext_host_name(conn->tls.native_handle(), server_.serverName.c_str())) {
        sock->close(ec);
        co_return fail("TLS handshake failed: setting the server name failed");
    }
    conn->tls.set_verify_mode(asio::ssl::verify_peer);
    // Set before the handshake, during which the callback runs: the certificate must be trusted by
    // the context and also match the server name.
    conn->tls.set_verify_callback(asio::ssl::host_name_verification(server_.serverName));
    {
        // The guard lives only in this block, so its timer cannot cancel later operations on the
        // socket. Outcome has to be asked before the block ends.
        DeadlineGuard guard(strand_, std::chrono::steady_clock::now() + opts_.handshakeTimeout,
                            sock);
        auto [hec] = co_await conn->tls.async_handshake(asio::ssl::stream_base::client, kAwait);
        hec = guard.Outcome(hec);
        if (hec) {
            sock->close(ec);
            std::string why = hec.message();
            if (hec.category() == asio::error::get_ssl_category()) {
                // The SSL error alone says little about a rejected certificate, so the
                // verification result is added as the reason.
                long v = SSL_get_verify_result(conn->tls.native_handle());
                if (v != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(v));
            }
            co_return failf("TLS handshake failed: {}", why);
        }
    }
    // Assigned only after a complete handshake, so a non-null `conn_` has a negotiated TLS session
    // behind it.
    conn_ = std::move(conn);
    lastUsed_ = std::chrono::steady_clock::now().time_since_epoch().count();
    log::Debug("[dot] 已连接到 {}", server_.address);
    co_return Result<void>{};
}

// Must run on the strand. The deadline cuts off the write and the read; waiting for the lock and
// connecting have limits of their own.
asio::awaitable<Result<Bytes>> DoTClient::roundTrip(Bytes msg, SteadyTime deadline) {
    if (msg.size() > kMaxMessage) co_return fail("write failed: message too long");
    // One exchange at a time on the connection: the lock is a one-slot channel whose slot the
    // holder fills. Every holder is bounded (dial, handshake, its own deadline), so waiting here
    // is too.
    co_await lock_.async_send(boost::system::error_code{}, kAwait);
    // Empties the slot on every way out of the coroutine, which lets the next waiting query in.
    struct Unlock {
        Lock& l;
        ~Unlock() { l.try_receive([](boost::system::error_code) {}); }
    } unlock{lock_};

    if (auto c = co_await connectLocked(); !c) co_return failWrap("connect failed", c.error());
    if (!conn_) co_return fail("connection not established");
    // A local reference, because Close may reset `conn_` while this coroutine is suspended.
    auto conn = conn_;
    // Queueing and dialling may have used up the time. Stopping before a byte is written leaves
    // the connection usable for the next query.
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("write failed: i/o timeout");

    DeadlineGuard guard(strand_, deadline, conn->sock);
    // Prefix and message go out as one buffer. The length is big-endian: 300 bytes give 0x01 and
    // 0x2C.
    Bytes frame(2 + msg.size());
    frame[0] = static_cast<std::uint8_t>(msg.size() >> 8);
    frame[1] = static_cast<std::uint8_t>(msg.size() & 0xff);
    std::memcpy(frame.data() + 2, msg.data(), msg.size());
    auto [wec, wn] = co_await asio::async_write(conn->tls, asio::buffer(frame), kAwait);
    if (wec) {
        wec = guard.Outcome(wec);
        // Part of the frame may have been sent, so the next message could not be told apart from
        // its rest; the connection is given up.
        closeLocked();
        co_return fail(fmt::format("write failed: {}", wec.message()), lostOrTimedOut(wec));
    }
    std::array<std::uint8_t, 2> len{};
    auto [lec, ln] = co_await asio::async_read(conn->tls, asio::buffer(len), kAwait);
    std::size_t size = (std::size_t(len[0]) << 8) | len[1];
    Bytes answer(size);
    boost::system::error_code rec = lec;
    // A reply too short for a DNS header is refused before its body is read. It is reported as a
    // lost connection, so the pool may ask again.
    if (!rec && size < kHeaderSize) rec = asio::error::message_size;
    if (!rec) {
        auto [bec, bn] = co_await asio::async_read(conn->tls, asio::buffer(answer), kAwait);
        rec = bec;
    }
    if (rec) {
        rec = guard.Outcome(rec);
        closeLocked();
        co_return fail(fmt::format("read failed: {}", rec.message()), lostOrTimedOut(rec));
    }
    lastUsed_ = std::chrono::steady_clock::now().time_since_epoch().count();
    co_return answer;
}

asio::awaitable<Result<Bytes>> DoTClient::Exchange(Bytes query, SteadyTime deadline) {
    // Parsed before sending, both to keep a malformed query off the connection and to have
    // something to compare the answer with.
    auto q = Message::Parse(query);
    if (!q) co_return failWrap("bad query", q.error());
    // Keeps the client alive while the round trip, which uses a plain `this`, runs on the strand.
    auto self = shared_from_this();
    auto wire = co_await asio::co_spawn(strand_, roundTrip(std::move(query), deadline),
                                        asio::use_awaitable);
    if (!wire) co_return std::unexpected(wire.error());
    auto a = Message::Parse(*wire);
    Result<void> ok = a ? CheckAnswer(*q, *a) : Result<void>(failWrap("read failed", a.error()));
    if (!ok) {
        // Whatever arrived on this connection can no longer be matched to what was asked.
        Close();
        co_return std::unexpected(ok.error());
    }
    co_return std::move(*wire);
}

// Builds the query with a random id and sends it through Exchange, which checks the answer. An
// answer without addresses is still a success, with its rcode and full message for the caller to
// judge.
asio::awaitable<Result<DoTAnswer>> DoTClient::Query(std::string name, std::uint16_t qtype,
                                                    SteadyTime deadline) {
    auto q = Message::Query(name, qtype, RandomMessageId());
    if (!q) co_return std::unexpected(q.error());
    auto packed = q->Pack();
    if (!packed) co_return std::unexpected(packed.error());
    auto wire = co_await Exchange(std::move(*packed), deadline);
    if (!wire) co_return std::unexpected(wire.error());
    auto m = Message::Parse(*wire);
    if (!m) co_return failWrap("read failed", m.error());
    DoTAnswer out;
    out.answers = AnswerAddresses(*m);
    out.ttl = AnswerTtl(*m);
    out.rcode = m->Rcode();
    out.message = std::move(*wire);
    if (!out.answers.empty()) {
        log::Debug("[dot] 查询 {} 成功: [{}] (TTL: {})", name, fmt::join(out.answers, " "), out.ttl);
    } else {
        log::Debug("[dot] {} answered without addresses (rcode {})", name, out.rcode);
    }
    co_return out;
}

}  // namespace tavro::dns
