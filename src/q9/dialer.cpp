/*
 * Keeps one multiplexed session over several WebSocket paths and opens streams on it, creating the
 * session when a dial finds none that is usable. A dial goes from DialContext through OpenStream
 * and getSession to createSessionLocked, which tries addresses until one path works; ensurePaths
 * then adds further paths in the background. The flags creating_ and topUpRunning_ belong to the
 * dialer strand, while cur_, the health counters and the per-address errors have their own mutexes
 * because they are also used from outside it. Closing is final: closed_ is tested again after
 * waits, so a dial in progress notices it.
 */
#include "q9/dialer.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace tavro::q9 {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Completions come back as a tuple with the error code in it, so a cancelled wait resumes its
// coroutine normally instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A timer with this expiry does not fire in practice, which lets createdSignal_ serve as a signal:
// waiters sleep on it until cancel() wakes them.
constexpr auto kNever = SteadyClock::time_point::max();

}  // namespace

std::string_view ToString(VirtualConnStatus s) {
    switch (s) {
        case VirtualConnStatus::Connected:
            return "connected";
        case VirtualConnStatus::Reconnecting:
            return "reconnecting";
        case VirtualConnStatus::Disconnected:
            return "disconnected";
    }
    // Reached for a value that no case names.
    return "disconnected";
}

DialerOptions DefaultDialerOptions() {
    DialerOptions o;
    // Lets tests retire paths within seconds; the service runs with the default five minutes.
    if (auto age = settings::GetInt(settings::kQ9PathMaxAgeMs); age > 0) {
        o.multipath.pathMaxAge = std::chrono::milliseconds(age);
        // Keeps the expiry interval near half the age, and does not raise one that is already
        // shorter. An age of 4000 ms caps it at 2001 ms; the + 1 keeps the cap above zero when the
        // age is 1.
        o.multipath.expiryInterval =
            std::min(o.multipath.expiryInterval, std::chrono::milliseconds(age / 2 + 1));
    }
    return o;
}

// notes_ falls back to an empty set of notifications, so the rest of the class uses it without a
// null check. createdSignal_ is built from strand_, so strand_ must be declared before it in the
// class.
multipathWSDialer::multipathWSDialer(std::string_view url, std::vector<std::string> addrs,
                                     DialerOptions opts)
    : opts_(std::move(opts)),
      url_(parseURL(url)),
      ring_(normalizeAddrs(addrs)),
      notes_(opts_.notifications ? opts_.notifications
                                 : std::make_shared<const TunnelNotifications>()),
      strand_(asio::make_strand(opts_.executor ? *opts_.executor : runtime::Io().get_executor())),
      createdSignal_(strand_, kNever) {
    logPrefix_ =
        fmt::format("[multipath-dialer] [{}://{}{}] [{} addrs]", url_.useTLS() ? "wss" : "ws",
                    url_.host, kPathTarget, ring_.addrs().size());
    // A path opener of the caller's own brings its own transport security.
    if (url_.useTLS() && !opts_.openPath) {
        if (opts_.tls) {
            tls_ = opts_.tls;
        } else if (auto ctx = NewTunnelTlsContext()) {
            tls_ = *ctx;
        } else {
            // A constructor has no result to return, so the error is kept and createWebSocketConn
            // reports it on each attempt.
            tlsError_ = ctx.error();
        }
    }
}

multipathWSDialer::~multipathWSDialer() = default;

// Several methods call shared_from_this, which throws unless a shared_ptr owns the object, so
// dialers are to be made here.
std::shared_ptr<multipathWSDialer> multipathWSDialer::New(std::string_view url,
                                                          std::vector<std::string> addrs,
                                                          DialerOptions opts) {
    return std::shared_ptr<multipathWSDialer>(
        new multipathWSDialer(url, std::move(addrs), std::move(opts)));
}

PathOptions multipathWSDialer::pathOptions() const {
    PathOptions p;
    p.tls = tls_;
    p.connectTimeout = opts_.connectTimeout;
    p.handshakeTimeout = opts_.handshakeTimeout;
    p.pingInterval = opts_.pingInterval;
    p.writeFragment = opts_.writeFragment;
    p.logPrefix = logPrefix_;
    // Captures the notifications and not the dialer, so the callback does not depend on the
    // dialer's lifetime.
    p.onAuthError = [notes = notes_](int status) { notes->triggerAuthErrorCallback(status); };
    return p;
}

// Opens one path to `addr` for the given session and keeps that address's error record up to date:
// a failure is counted, a success clears it. The caller must hold the dialer alive until this
// ends, as the coroutine uses `this` after its waits.
asio::awaitable<Result<std::shared_ptr<WSAdapter>>> multipathWSDialer::createWebSocketConn(
    Strand strand, std::string addr, std::string sessionID) {
    // Refused before anything is recorded, so an empty address gets no entry in connErrors_.
    if (addr.empty()) co_return fail("no address available");
    if (tlsError_) {
        Error e = wrap("websocket upgrade failed", *tlsError_);
        recordConnectionError(addr, e);
        co_return std::unexpected(e);
    }
    // Capturing `addr` by reference is valid across the waits below because the parameter lives in
    // the coroutine frame.
    auto note = [this, &addr](Result<std::shared_ptr<WSAdapter>> r) {
        if (!r) {
            auto cat = ClassifyError(r.error());
            // The prefix decides only how the failure is logged; both kinds are recorded in the
            // same way.
            if (r.error().message.starts_with("tcp dial to")) {
                log::Warn("{} createWebSocketConn: TCP dial failed (category={}): {}", logPrefix_,
                          ToString(cat), r.error().message);
            } else {
                log::Warn("{} createWebSocketConn: WebSocket upgrade failed (category={}): {}",
                          logPrefix_, ToString(cat), r.error().message);
            }
            recordConnectionError(addr, r.error());
            return r;
        }
        clearConnectionError(addr);
        return r;
    };
    // Each result is named where it is awaited: GCC 12 destroys a temporary that a co_await
    // result is assigned from twice.
    if (opts_.openPath) {
        auto r = co_await opts_.openPath(strand, addr, sessionID);
        co_return note(std::move(r));
    }
    auto opts = pathOptions();
    // The q9:: qualifier is needed: a plain createWebSocketConn would find this member and hide
    // the free function.
    auto r = co_await q9::createWebSocketConn(strand, url_, addr, sessionID, opts);
    co_return note(std::move(r));
}

// The work runs on the dialer strand whatever executor the caller is on, and the captured `self`
// keeps the dialer alive meanwhile. Failures that end the dial are counted here, so callers must
// not count them again. A success is not recorded, since an open stream does not yet show that the
// far side answers.
asio::awaitable<Result<std::shared_ptr<MuxStream>>> multipathWSDialer::OpenStream() {
    auto self = shared_from_this();
    auto op = [self]() -> asio::awaitable<Result<std::shared_ptr<MuxStream>>> {
        if (self->closed_) {
            co_return std::unexpected(DialerError(DialerErrc::Closed));
        }
        auto sess = co_await self->getSession();
        if (!sess) {
            log::Warn("{} DialContext: Failed to get session: {}", self->logPrefix_,
                      sess.error().message);
            self->recordFailure();
            co_return failWrap("get session failed", sess.error());
        }
        auto session = *sess;
        auto st = co_await session->OpenStream();
        if (st) co_return st;
        // The session may be dead: rebuild it once. The first failure is not counted.
        log::Warn("{} DialContext: Failed to open stream: {}, retrying with a new session",
                  self->logPrefix_, st.error().message);
        self->closeSession();
        auto again = co_await self->getSession();
        if (!again) {
            log::Warn("{} DialContext: Retry get session failed: {}", self->logPrefix_,
                      again.error().message);
            self->recordFailure();
            co_return failWrap("retry get session failed", again.error());
        }
        auto session2 = *again;
        auto st2 = co_await session2->OpenStream();
        if (!st2) {
            log::Warn("{} DialContext: Retry open stream failed: {}", self->logPrefix_,
                      st2.error().message);
            // Dropping the session after the second failure makes the next dial start from a new
            // one.
            self->closeSession();
            self->recordFailure();
            co_return failWrap("open stream failed", st2.error());
        }
        co_return st2;
    };
    auto r = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

// Brings a session up without opening a stream on it. A failure here does not count against the
// dialer's health.
asio::awaitable<Result<void>> multipathWSDialer::Connect() {
    auto self = shared_from_this();
    auto op = [self]() -> asio::awaitable<Result<void>> {
        auto sess = co_await self->getSession();
        if (!sess) co_return failWrap("get session failed", sess.error());
        co_return Result<void>{};
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

asio::awaitable<Result<Socks5Conn>> multipathWSDialer::DialContext(std::string network,
                                                                   std::string address) {
    if (closed_) {
        log::Warn("{} DialContext: dialer closed, rejecting request to {}://{}", logPrefix_,
                  network, address);
        co_return std::unexpected(DialerError(DialerErrc::Closed));
    }
    auto st = co_await OpenStream();
    // OpenStream has already counted this failure.
    if (!st) co_return std::unexpected(st.error());
    auto stream = *st;
    auto conn = co_await socks5ConnectWithDeadline(stream, network, address, opts_.socksTimeout);
    if (!conn) {
        // socks5Connect closed the stream already.
        log::Warn("{} DialContext: SOCKS5 connect to {}://{} failed: {}", logPrefix_, network,
                  address, conn.error().message);
        // Only a timeout hints that the tunnel itself is dead; for other errors the session is
        // kept. Even then, streams of other dials protect it.
        if (conn.error().is(MuxErrc::Timeout)) closeSessionIfIdle("SOCKS5");
        recordFailure();
        co_return failWrap("socks5 connect failed", conn.error());
    }
    recordSuccess();
    co_return conn;
}

// On the dialer strand. A dial waits only while a session is being created; it never waits for
// a path top-up, which runs in the background (one unreachable address would otherwise add
// seconds to every new connection).
asio::awaitable<Result<std::shared_ptr<MuxSession>>> multipathWSDialer::getSession() {
    if (closed_) co_return std::unexpected(DialerError(DialerErrc::Closed));
    // This must be a loop. If the creation fails, the first waiter to resume starts another and
    // sets creating_ again, so the others have to go back to waiting.
    while (creating_ && !closed_) {
        co_await createdSignal_.async_wait(kAwait);
    }
    if (closed_) co_return std::unexpected(DialerError(DialerErrc::Closed));
    std::shared_ptr<MuxSession> session;
    std::string id;
    {
        // The mutex covers just the copy. It must not be held over a co_await, because the
        // coroutine may resume on another thread than the one that locked it.
        std::lock_guard lock(mu_);
        session = cur_.session;
        id = cur_.sessionID;
    }
    if (session && !session->IsClosed()) {
        log::Trace("{} getSession: reusing existing session (sessionID: {})", logPrefix_, id);
        kickTopUp();
        co_return session;
    }
    log::Info("{} getSession: no valid session, creating new", logPrefix_);
    closeSession();  // drop what is left of a session that closed itself
    creating_ = true;
    auto r = co_await createSessionLocked();
    // The woken waiters resume through the strand after this step, so they see creating_ cleared.
    // After a success they find the new session in cur_.
    creating_ = false;
    createdSignal_.cancel();
    co_return r;
}

// Despite the name, no mutex is held here: what keeps two creations apart is creating_, which
// getSession sets around the call. The method takes mu_ itself, so calling it with mu_ held would
// deadlock.
asio::awaitable<Result<std::shared_ptr<MuxSession>>> multipathWSDialer::createSessionLocked() {
    if (closed_) {
        log::Info("{} createSession: dialer closed, aborting session creation", logPrefix_);
        co_return std::unexpected(DialerError(DialerErrc::Closed));
    }
    auto sessionID = generateSessionID();
    log::Info("{} createSession: generating sessionID={}", logPrefix_, sessionID);
    // The session gets a strand of its own on the same underlying executor. The connection, its
    // paths and the mux session share it, so their handlers are serialized with each other but not
    // with the dialer's.
    auto strand = asio::make_strand(strand_.get_inner_executor());
    auto conn = MultipathConn::New(strand, opts_.multipath);
    // The dialer owns the connection through cur_, so a strong reference inside these callbacks
    // would form a cycle and neither would be freed.
    std::weak_ptr<multipathWSDialer> weak = shared_from_this();
    conn->SetPathShortageCallback([weak](int active, int total) {
        auto self = weak.lock();
        if (!self) return;
        log::Info("{} PathShortageCallback: active={}, total={}, triggering ensurePaths",
                  self->logPrefix_, active, total);
        // topUpRunning_ and creating_ may be touched only on the dialer strand, so the callback
        // moves there before it asks for paths.
        asio::dispatch(self->strand_, [self] { self->kickTopUp(); });
    });
    conn->SetStateChangeCallback([weak, notes = notes_](MultipathState from, MultipathState to) {
        if (auto self = weak.lock())
            log::Info("{} StateChangeCallback: {} -> {}", self->logPrefix_, ToString(from),
                      ToString(to));
        // Runs even when the dialer is gone, since the callback holds the notifications itself.
        notes->triggerMultipathStateChangeCallback(from, to);
    });
    {
        // The connection is published before it has a path, so closeSession can close it while
        // addresses are still being tried. cur_.session stays empty until the session has started.
        std::lock_guard lock(mu_);
        cur_.conn = conn;
        cur_.sessionID = sessionID;
        cur_.strand = strand;
    }
    const auto total = ring_.addrs().size();
    std::optional<Error> lastError;
    int attempts = 0;
    // Makes at most as many attempts as there are addresses. With none the loop is skipped and the
    // error becomes "no address available".
    for (std::size_t i = 0; i < total; ++i) {
        if (closed_) {
            log::Info("{} createSession: dialer closed during iteration, aborting", logPrefix_);
            closeSession();
            co_return std::unexpected(DialerError(DialerErrc::Closed));
        }
        auto addr = nextAddr();
        log::Info("{} createSession: trying WebSocket to {} ({}/{})", logPrefix_, addr, i + 1,
                  total);
        ++attempts;
        auto path = co_await createWebSocketConn(strand, addr, sessionID);
        if (!path) {
            log::Warn("{} createSession: addr {} failed: {}, trying next...", logPrefix_, addr,
                      path.error().message);
            lastError = path.error();
            continue;
        }
        if (auto added = conn->AddPath(*path); !added) {
            (*path)->Close();
            log::Warn("{} createSession: add path failed: {}, trying next...", logPrefix_,
                      added.error().message);
            lastError = added.error();
            continue;
        }
        auto session = MuxSession::Start(strand, conn, opts_.mux);
        if (!session) {
            // Ends the creation without trying further addresses. The closed connection stays in
            // cur_, where the next getSession drops it because cur_.session is still empty.
            conn->Close();
            co_return std::unexpected(session.error());
        }
        {
            std::lock_guard lock(mu_);
            cur_.session = *session;
        }
        clearAllConnectionErrors();
        log::Info("{} createSession: session ready via {} (sessionID={})", logPrefix_, addr,
                  sessionID);
        // One path is enough to hand the session out; further ones are opened in the background.
        kickTopUp();
        co_return *session;
    }
    closeSession();
    // A dialer closed meanwhile must not report its addresses as failed, so this comes before the
    // callback.
    if (closed_) {
        log::Info("{} createSession: dialer closed after all attempts, skipping callback",
                  logPrefix_);
        co_return std::unexpected(DialerError(DialerErrc::Closed));
    }
    Error last = lastError.value_or(Error("no address available"));
    int tries = countTotalTries();
    // No records are left when, for example, each path opened but AddPath refused it, because
    // opening cleared that address's record. The attempts of this round are reported instead.
    if (tries == 0) tries = attempts;
    log::Warn("{} createSession: all {} addresses failed, totalTries={}, lastError={}", logPrefix_,
              total, tries, last.message);
    notes_->triggerAllAddrsFailedCallback(ring_.addrs(), last, tries);
    co_return std::unexpected(
        wrap(fmt::format("all {} addresses failed, last error", total), last));
}

// Call on the dialer strand. The flag is set before the coroutine is spawned, so a second trigger
// that arrives before it starts is dropped.
void multipathWSDialer::kickTopUp() {
    if (topUpRunning_ || closed_) return;
    topUpRunning_ = true;
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->ensurePaths(); }, asio::detached);
}

// On the dialer strand, at most one at a time. One failure ends the round; the next trigger (a
// dial, the shortage callback, the degraded retry) tries the next address.
asio::awaitable<void> multipathWSDialer::ensurePaths() {
    // cur_ is read afresh in each round because the session can change while a path is being
    // opened. Leave this loop with break: a co_return would skip the reset of topUpRunning_ and
    // block later top-ups.
    for (;;) {
        std::shared_ptr<MultipathConn> conn;
        std::string id;
        std::optional<Strand> strand;
        {
            std::lock_guard lock(mu_);
            conn = cur_.conn;
            id = cur_.sessionID;
            strand = cur_.strand;
        }
        // While a session is being created, createSessionLocked opens the first path itself, so a
        // top-up steps aside.
        if (closed_ || !conn || !strand || conn->IsClosed() || creating_) break;
        int active = conn->ActivePathCount();
        if (active >= opts_.multipath.minPaths) break;
        log::Debug("{} ensurePaths: Active paths ({}) below minimum ({}), creating new", logPrefix_,
                   active, opts_.multipath.minPaths);
        auto addr = nextAddr();
        auto path = co_await createWebSocketConn(*strand, addr, id);
        if (!path) {
            log::Warn("{} ensurePaths: Failed to create WebSocket to {}: {}", logPrefix_, addr,
                      path.error().message);
            break;
        }
        bool current;
        {
            std::lock_guard lock(mu_);
            current = cur_.conn == conn;
        }
        // The session may have been replaced while the path was being opened.
        if (!current) {
            (*path)->Close();
            continue;
        }
        if (auto added = conn->AddPath(*path); !added) {
            (*path)->Close();
            log::Warn("{} ensurePaths: Failed to add path: {}", logPrefix_, added.error().message);
            break;
        }
        log::Info("{} ensurePaths: New path added via {} (active: {}/{})", logPrefix_, addr,
                  conn->ActivePathCount(), conn->PathCount());
    }
    topUpRunning_ = false;
}

// Takes the session out of cur_ under the mutex and closes it afterwards, so a callback that runs
// during Close can call methods that lock mu_. When two threads get here together, one receives
// the pointers and the other finds nothing to do.
void multipathWSDialer::closeSession() {
    Current old;
    {
        std::lock_guard lock(mu_);
        old = std::move(cur_);
        // A moved-from string has an unspecified value, so the reset is what makes SessionID()
        // empty again.
        cur_ = Current{};
    }
    // The session goes first because it runs on top of the connection.
    if (old.session) old.session->Close();
    if (old.conn) old.conn->Close();
    if (old.session || old.conn)
        log::Info("{} closeSession: Session and multipathConn closed", logPrefix_);
}

void multipathWSDialer::closeSessionIfIdle(std::string_view why) {
    std::shared_ptr<MuxSession> session;
    {
        std::lock_guard lock(mu_);
        session = cur_.session;
    }
    // A missing or closed session counts as having no streams, so it is cleared as well. With even
    // one open stream the session stays, so a single slow destination does not cut off the others.
    std::size_t open = session && !session->IsClosed() ? session->NumStreams() : 0;
    if (open > 0) {
        log::Info(
            "{} DialContext: {} timeout detected, but {} active streams exist, keeping session "
            "alive",
            logPrefix_, why, open);
        return;
    }
    log::Info(
        "{} DialContext: {} timeout with no active streams, closing session to trigger rebuild",
        logPrefix_, why);
    closeSession();
}

// Turns false at the third failure in a row, matching the > 2 test in recordFailure: two failures
// and then a success start the count at zero again.
bool multipathWSDialer::IsHealthy() const {
    std::shared_lock lock(healthMu_);
    return isHealthy_ && failureCount_ < 3;
}

void multipathWSDialer::recordSuccess() {
    std::unique_lock lock(healthMu_);
    failureCount_ = 0;
    isHealthy_ = true;
}

void multipathWSDialer::recordFailure() {
    std::unique_lock lock(healthMu_);
    ++failureCount_;
    if (failureCount_ > 2) isHealthy_ = false;
}

void multipathWSDialer::ResetHealth() {
    std::unique_lock lock(healthMu_);
    failureCount_ = 0;
    isHealthy_ = true;
}

VirtualConnStatus multipathWSDialer::GetVirtualConnStatus() const {
    std::lock_guard lock(mu_);
    // A session that closed itself (keep-alive) is as good as none until the next dial.
    if (!cur_.conn || cur_.conn->IsClosed()) return VirtualConnStatus::Disconnected;
    switch (cur_.conn->getState()) {
        case MultipathState::Normal:
            return VirtualConnStatus::Connected;
        case MultipathState::Recovering:
            return VirtualConnStatus::Reconnecting;
        default:
            return VirtualConnStatus::Disconnected;
    }
}

MultipathState multipathWSDialer::GetMultipathState() const {
    std::lock_guard lock(mu_);
    // Degraded also stands for having no usable connection.
    return cur_.conn && !cur_.conn->IsClosed() ? cur_.conn->getState() : MultipathState::Degraded;
}

// Unlike Close, this leaves the dialer usable: closed_ is not touched, and the next dial builds a
// new session with clean counters.
void multipathWSDialer::ForceCloseSession() {
    closeSession();
    ResetHealth();
    clearAllConnectionErrors();
    log::Info("{} ForceCloseSession: Session cleared, health reset, connection errors cleared",
              logPrefix_);
}

// The exchange lets only the first call through. closed_ is set before the waiters are woken and
// the session is dropped, so a resumed dial returns Closed instead of creating another. It must
// not be called from the destructor, where shared_from_this would throw.
void multipathWSDialer::Close() {
    if (closed_.exchange(true)) return;
    log::Info("{} Close: closing dialer", logPrefix_);
    // The timer is not thread-safe, so it is cancelled on its strand; `self` keeps the dialer
    // alive until that has run.
    asio::dispatch(strand_, [self = shared_from_this()] { self->createdSignal_.cancel(); });
    closeSession();
}

std::string multipathWSDialer::SessionID() const {
    std::lock_guard lock(mu_);
    return cur_.sessionID;
}

// The result may be null or already closed, and the dialer may replace its connection right after
// returning it.
std::shared_ptr<MultipathConn> multipathWSDialer::CurrentConn() const {
    std::lock_guard lock(mu_);
    return cur_.conn;
}

// Updates the record of `addr` and returns whether its category still allows a retry.
// createWebSocketConn ignores the result, so an address past its limit is still tried; the limit
// decides when the notification is sent.
bool multipathWSDialer::recordConnectionError(const std::string& addr, const Error& err) {
    std::unique_lock lock(connErrorsMu_);
    auto cat = ClassifyError(err);
    auto [it, fresh] = connErrors_.try_emplace(addr);
    auto& rec = it->second;
    rec.Err = err;
    // The newest category replaces the old one while the retry count carries over, so the limit
    // that applies is that of the latest error.
    rec.Category = cat;
    if (fresh) {
        rec.Address = addr;
        // The first failure is not a retry, hence the + 1 per address in countTotalTries.
        rec.Retries = 0;
    } else {
        rec.IncrementRetries();
    }
    bool shouldRetry = rec.ShouldRetry();
    log::Debug("{} recordConnectionError: addr={}, category={}, retries={}/{}, shouldRetry={}",
               logPrefix_, addr, ToString(cat), rec.Retries, RetryLimit(cat), shouldRetry);
    if (!shouldRetry) {
        log::Warn(
            "{} recordConnectionError: addr={} exceeded retry limit (category={}, retries={})",
            logPrefix_, addr, ToString(cat), rec.Retries);
        // `rec` refers into the map, so the lock has to be held until this call is done with it.
        notes_->triggerConnectionErrorCallback(rec);
    }
    return shouldRetry;
}

void multipathWSDialer::clearConnectionError(const std::string& addr) {
    std::unique_lock lock(connErrorsMu_);
    connErrors_.erase(addr);
}

void multipathWSDialer::clearAllConnectionErrors() {
    std::unique_lock lock(connErrorsMu_);
    connErrors_.clear();
}

// Adds up the failures recorded since the last clearing: three addresses with Retries at 1 give 3
// * (1 + 1) = 6.
int multipathWSDialer::countTotalTries() const {
    std::shared_lock lock(connErrorsMu_);
    int n = 0;
    for (auto& [a, e] : connErrors_) n += e.Retries + 1;
    return n;
}

// Returns a copy, so the caller can keep it after the record is changed or erased.
std::optional<ConnectionError> multipathWSDialer::connectionError(const std::string& addr) const {
    std::shared_lock lock(connErrorsMu_);
    auto it = connErrors_.find(addr);
    if (it == connErrors_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavro::q9
