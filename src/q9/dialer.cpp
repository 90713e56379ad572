#include "q9/dialer.hpp"

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"

namespace tavro::q9 {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = SteadyClock::time_point::max();

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

class DialerCategoryImpl : public std::error_category {
  public:
    const char* name() const noexcept override { return "q9.dialer"; }
    std::string message(int v) const override {
        switch (static_cast<DialerErrc>(v)) {
            case DialerErrc::NoDialers:
                return "no dialers available";
            case DialerErrc::AllDialersFailed:
                return "all dialers failed, no healthy dialer available";
            case DialerErrc::NotInitialized:
                return "dialer not initialized";
            case DialerErrc::Closed:
                return "dialer closed";
        }
        return "unknown dialer error";
    }
};

// Process-wide notification slots.
struct Slots {
    std::shared_mutex mu;
    AuthErrorCallback auth;
    ConnectionErrorCallback connError;
    AllAddrsFailedCallback allFailed;
    MultipathStateChangeCallback state;
};
Slots& slots() {
    static Slots* s = new Slots;  // never destroyed: tasks may fire during exit
    return *s;
}

template <class F>
void startTask(F f) {
    asio::post(runtime::Io().get_executor(), std::move(f));
}

}  // namespace

std::string_view ToString(ErrorCategory c) {
    switch (c) {
        case ErrorCategory::Unknown:
            return "unknown";
        case ErrorCategory::Fatal:
            return "fatal";
        case ErrorCategory::Temporary:
            return "temporary";
        case ErrorCategory::Auth:
            return "auth";
    }
    return "unknown";
}

std::string_view ToString(VirtualConnStatus s) {
    switch (s) {
        case VirtualConnStatus::Connected:
            return "connected";
        case VirtualConnStatus::Reconnecting:
            return "reconnecting";
        case VirtualConnStatus::Disconnected:
            return "disconnected";
    }
    return "disconnected";
}

const std::error_category& DialerCategory() {
    static DialerCategoryImpl c;
    return c;
}
std::error_code make_error_code(DialerErrc e) {
    return {static_cast<int>(e), DialerCategory()};
}
Error DialerError(DialerErrc e) {
    return Error(DialerCategory().message(static_cast<int>(e)), e);
}

bool IsSwitchServiceError(const Error& err) {
    return err.is(DialerErrc::NoDialers) || err.is(DialerErrc::AllDialersFailed) ||
           err.is(DialerErrc::NotInitialized);
}

int RetryLimit(ErrorCategory c) {
    switch (c) {
        case ErrorCategory::Fatal:
            return 2;
        case ErrorCategory::Temporary:
            return 5;
        case ErrorCategory::Auth:
            return 0;
        case ErrorCategory::Unknown:
            return 3;
    }
    return 3;
}

bool ConnectionError::ShouldRetry() const {
    return Category != ErrorCategory::Auth && Retries < RetryLimit(Category);
}

// A status code standing on its own ("status 401", "(402)"), not digits inside a number, an
// address or a port: "dial tcp 127.0.0.1:40223" is a refused connection, not a refused login,
// and classing it as one would bar that address for good.
bool containsStatusCode(std::string_view text, std::string_view code) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (auto at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
        char before = at == 0 ? ' ' : text[at - 1];
        char after = at + code.size() < text.size() ? text[at + code.size()] : ' ';
        if (isDigit(before) || before == '.' || before == ':') continue;
        if (isDigit(after) || after == '.') continue;
        return true;
    }
    return false;
}

bool isAuthError(std::string_view text) {
    return containsStatusCode(text, "401") || containsStatusCode(text, "402") ||
           containsStatusCode(text, "403") ||
           containsAny(text, {"unauthorized", "forbidden", "payment required"});
}

bool isTLSError(std::string_view text) {
    return containsAny(
        text, {"certificate", "x509", "tls:", "ssl", "handshake failure", "bad certificate",
               "certificate verify failed", "certificate has expired",
               "certificate signed by unknown authority"});
}

std::optional<int> PortableErrno(const std::error_code& ec) {
    if (!ec) return std::nullopt;
    if (ec.category() != std::system_category() && ec.category() != std::generic_category() &&
        ec.category() != boost::system::system_category() &&
        ec.category() != boost::system::generic_category())
        return std::nullopt;
    switch (ec.value()) {
        case ENOENT:
            return 2;
        case ECONNREFUSED:
            return 61;
        case EPIPE:
            return 32;
        case ENETUNREACH:
            return 51;
        case ECONNRESET:
            return 54;
        case ETIMEDOUT:
            return 60;
        case EHOSTUNREACH:
            return 65;
        default:
            return ec.value() + 10000;  // a number outside the mapped set: unknown
    }
}

ErrorCategory classifyNetworkError(const Error& err) {
    if (auto n = PortableErrno(err.code)) {
        switch (*n) {
            case 2:
            case 61:
                return ErrorCategory::Fatal;
            case 32:
            case 51:
            case 54:
            case 60:
            case 65:
                return ErrorCategory::Temporary;
            default:
                return ErrorCategory::Unknown;
        }
    }
    auto text = ToLower(err.message);
    if (containsAny(text, {"connection refused", "no such host", "no route to host",
                           "network is unreachable", "host is down", "protocol not available"}))
        return ErrorCategory::Fatal;
    if (containsAny(text, {"timeout", "deadline exceeded", "temporary failure", "try again",
                           "connection reset", "broken pipe", "eof", "i/o timeout"}))
        return ErrorCategory::Temporary;
    return ErrorCategory::Unknown;
}

ErrorCategory ClassifyError(const std::optional<Error>& err) {
    if (!err) return ErrorCategory::Unknown;
    auto text = ToLower(err->message);
    if (isAuthError(text)) return ErrorCategory::Auth;
    if (isTLSError(text)) return ErrorCategory::Fatal;
    return classifyNetworkError(*err);
}

// ---------------------------------------------------------------------------------------------
// Notifications

void SetAuthErrorCallback(AuthErrorCallback f) {
    std::unique_lock lock(slots().mu);
    slots().auth = std::move(f);
    log::Debug("[q9] Auth error callback registered");
}
void SetConnectionErrorCallback(ConnectionErrorCallback f) {
    std::unique_lock lock(slots().mu);
    slots().connError = std::move(f);
    log::Debug("[q9] Connection error callback registered");
}
void SetAllAddrsFailedCallback(AllAddrsFailedCallback f) {
    std::unique_lock lock(slots().mu);
    slots().allFailed = std::move(f);
    log::Debug("[q9] All addrs failed callback registered");
}
void SetMultipathStateChangeCallback(MultipathStateChangeCallback f) {
    std::unique_lock lock(slots().mu);
    slots().state = std::move(f);
    log::Debug("[q9] Multipath state change callback registered");
}

void triggerAuthErrorCallback(int status) {
    std::shared_lock lock(slots().mu);
    if (!slots().auth) {
        log::Warn("[q9] Auth error callback not set, status {} ignored", status);
        return;
    }
    log::Debug("[q9] Triggering auth error callback for status {}", status);
    startTask([f = slots().auth, status] { f(status); });
}

void triggerConnectionErrorCallback(const ConnectionError& e) {
    std::shared_lock lock(slots().mu);
    if (!slots().connError) return;
    log::Debug("[q9] Triggering connection error callback: category={}, address={}, retries={}",
               ToString(e.Category), e.Address, e.Retries);
    startTask([f = slots().connError, e] { f(e.Category, e.Err, e.Address, e.Retries); });
}

void triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs, const Error& last,
                                   int totalTries) {
    std::shared_lock lock(slots().mu);
    if (!slots().allFailed) return;
    log::Debug("[q9] Triggering all addrs failed callback: addrs={}, totalTries={}", addrs.size(),
               totalTries);
    startTask([f = slots().allFailed, addrs, last, totalTries] { f(addrs, last, totalTries); });
}

void triggerMultipathStateChangeCallback(MultipathState from, MultipathState to) {
    std::shared_lock lock(slots().mu);
    if (!slots().state) return;
    log::Debug("[q9] Triggering multipath state change callback: {} -> {}", ToString(from),
               ToString(to));
    startTask([f = slots().state, from, to] { f(from, to); });
}

// ---------------------------------------------------------------------------------------------
// Dialer

DialerOptions DefaultDialerOptions() {
    DialerOptions o;
    // Lets tests retire paths within seconds; the service runs with the default five minutes.
    if (auto age = settings::GetInt(settings::kQ9PathMaxAgeMs); age > 0) {
        o.multipath.pathMaxAge = std::chrono::milliseconds(age);
        o.multipath.expiryInterval =
            std::min(o.multipath.expiryInterval, std::chrono::milliseconds(age / 2 + 1));
    }
    return o;
}

multipathWSDialer::multipathWSDialer(std::string_view url, std::vector<std::string> addrs,
                                     DialerOptions opts)
    : opts_(std::move(opts)),
      url_(parseURL(url)),
      ring_(normalizeAddrs(addrs)),
      strand_(asio::make_strand(opts_.executor ? *opts_.executor : runtime::Io().get_executor())),
      createdSignal_(strand_, kNever) {
    logPrefix_ =
        fmt::format("[multipath-dialer] [{}://{}{}] [{} addrs]", url_.useTLS() ? "wss" : "ws",
                    url_.host, kPathTarget, ring_.addrs().size());
    if (url_.useTLS()) {
        if (opts_.tls) {
            tls_ = opts_.tls;
        } else if (auto ctx = NewTunnelTlsContext()) {
            tls_ = *ctx;
        } else {
            tlsError_ = ctx.error();
        }
    }
}

multipathWSDialer::~multipathWSDialer() = default;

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
    p.onAuthError = [](int status) { triggerAuthErrorCallback(status); };
    return p;
}

asio::awaitable<Result<std::shared_ptr<WSAdapter>>> multipathWSDialer::createWebSocketConn(
    Strand strand, std::string addr, std::string sessionID) {
    if (addr.empty()) co_return fail("no address available");
    if (url_.useTLS() && !tls_) {
        Error e = wrap("websocket upgrade failed",
                       tlsError_.value_or(Error("tls: no trusted certificate authorities")));
        recordConnectionError(addr, e);
        co_return std::unexpected(e);
    }
    auto opts = pathOptions();
    auto r = co_await q9::createWebSocketConn(strand, url_, addr, sessionID, opts);
    if (!r) {
        auto cat = ClassifyError(r.error());
        if (r.error().message.starts_with("tcp dial to")) {
            log::Warn("{} createWebSocketConn: TCP dial failed (category={}): {}", logPrefix_,
                      ToString(cat), r.error().message);
        } else {
            log::Warn("{} createWebSocketConn: WebSocket upgrade failed (category={}): {}",
                      logPrefix_, ToString(cat), r.error().message);
        }
        recordConnectionError(addr, r.error());
        co_return r;
    }
    clearConnectionError(addr);
    co_return r;
}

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
            self->closeSession();
            self->recordFailure();
            co_return failWrap("open stream failed", st2.error());
        }
        co_return st2;
    };
    auto r = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

asio::awaitable<Result<Socks5Conn>> multipathWSDialer::DialContext(std::string network,
                                                                   std::string address) {
    if (closed_) {
        log::Warn("{} DialContext: dialer closed, rejecting request to {}://{}", logPrefix_,
                  network, address);
        co_return std::unexpected(DialerError(DialerErrc::Closed));
    }
    auto st = co_await OpenStream();
    if (!st) co_return std::unexpected(st.error());
    auto stream = *st;
    auto conn = co_await socks5ConnectWithDeadline(stream, network, address, opts_.socksTimeout);
    if (!conn) {
        // socks5Connect closed the stream already.
        log::Warn("{} DialContext: SOCKS5 connect to {}://{} failed: {}", logPrefix_, network,
                  address, conn.error().message);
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
    while (creating_ && !closed_) {
        co_await createdSignal_.async_wait(kAwait);
    }
    if (closed_) co_return std::unexpected(DialerError(DialerErrc::Closed));
    std::shared_ptr<MuxSession> session;
    std::string id;
    {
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
    creating_ = false;
    createdSignal_.cancel();
    co_return r;
}

asio::awaitable<Result<std::shared_ptr<MuxSession>>> multipathWSDialer::createSessionLocked() {
    if (closed_) {
        log::Info("{} createSession: dialer closed, aborting session creation", logPrefix_);
        co_return std::unexpected(DialerError(DialerErrc::Closed));
    }
    auto sessionID = generateSessionID();
    log::Info("{} createSession: generating sessionID={}", logPrefix_, sessionID);
    auto strand = asio::make_strand(strand_.get_inner_executor());
    auto conn = MultipathConn::New(strand, opts_.multipath);
    std::weak_ptr<multipathWSDialer> weak = shared_from_this();
    conn->SetPathShortageCallback([weak](int active, int total) {
        auto self = weak.lock();
        if (!self) return;
        log::Info("{} PathShortageCallback: active={}, total={}, triggering ensurePaths",
                  self->logPrefix_, active, total);
        asio::dispatch(self->strand_, [self] { self->kickTopUp(); });
    });
    conn->SetStateChangeCallback([weak](MultipathState from, MultipathState to) {
        if (auto self = weak.lock())
            log::Info("{} StateChangeCallback: {} -> {}", self->logPrefix_, ToString(from),
                      ToString(to));
        triggerMultipathStateChangeCallback(from, to);
    });
    {
        std::lock_guard lock(mu_);
        cur_.conn = conn;
        cur_.sessionID = sessionID;
        cur_.strand = strand;
    }
    const auto total = ring_.addrs().size();
    std::optional<Error> lastError;
    int attempts = 0;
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
        kickTopUp();
        co_return *session;
    }
    closeSession();
    if (closed_) {
        log::Info("{} createSession: dialer closed after all attempts, skipping callback",
                  logPrefix_);
        co_return std::unexpected(DialerError(DialerErrc::Closed));
    }
    Error last = lastError.value_or(Error("no address available"));
    int tries = countTotalTries();
    if (tries == 0) tries = attempts;
    log::Warn("{} createSession: all {} addresses failed, totalTries={}, lastError={}", logPrefix_,
              total, tries, last.message);
    triggerAllAddrsFailedCallback(ring_.addrs(), last, tries);
    co_return std::unexpected(
        wrap(fmt::format("all {} addresses failed, last error", total), last));
}

void multipathWSDialer::kickTopUp() {
    if (topUpRunning_ || closed_) return;
    topUpRunning_ = true;
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->ensurePaths(); }, asio::detached);
}

// On the dialer strand, at most one at a time. One failure ends the round; the next trigger (a
// dial, the shortage callback, the degraded retry) tries the next address.
asio::awaitable<void> multipathWSDialer::ensurePaths() {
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
        if (closed_ || !conn || !strand || conn->IsClosed() || creating_) break;
        int active = conn->ActivePathCount();
        if (active >= opts_.minPaths) break;
        log::Debug("{} ensurePaths: Active paths ({}) below minimum ({}), creating new", logPrefix_,
                   active, opts_.minPaths);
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

void multipathWSDialer::closeSession() {
    Current old;
    {
        std::lock_guard lock(mu_);
        old = std::move(cur_);
        cur_ = Current{};
    }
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
    return cur_.conn && !cur_.conn->IsClosed() ? cur_.conn->getState() : MultipathState::Degraded;
}

void multipathWSDialer::ForceCloseSession() {
    closeSession();
    ResetHealth();
    clearAllConnectionErrors();
    log::Info("{} ForceCloseSession: Session cleared, health reset, connection errors cleared",
              logPrefix_);
}

void multipathWSDialer::Close() {
    if (closed_.exchange(true)) return;
    log::Info("{} Close: closing dialer", logPrefix_);
    asio::dispatch(strand_, [self = shared_from_this()] { self->createdSignal_.cancel(); });
    closeSession();
}

std::string multipathWSDialer::SessionID() const {
    std::lock_guard lock(mu_);
    return cur_.sessionID;
}

std::shared_ptr<MultipathConn> multipathWSDialer::CurrentConn() const {
    std::lock_guard lock(mu_);
    return cur_.conn;
}

bool multipathWSDialer::recordConnectionError(const std::string& addr, const Error& err) {
    std::unique_lock lock(connErrorsMu_);
    auto cat = ClassifyError(err);
    auto [it, fresh] = connErrors_.try_emplace(addr);
    auto& rec = it->second;
    rec.Err = err;
    rec.Category = cat;
    if (fresh) {
        rec.Address = addr;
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
        triggerConnectionErrorCallback(rec);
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

int multipathWSDialer::countTotalTries() const {
    std::shared_lock lock(connErrorsMu_);
    int n = 0;
    for (auto& [a, e] : connErrors_) n += e.Retries + 1;
    return n;
}

std::optional<ConnectionError> multipathWSDialer::connectionError(const std::string& addr) const {
    std::shared_lock lock(connErrorsMu_);
    auto it = connErrors_.find(addr);
    if (it == connErrors_.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Public wrapper

Dialer GetDialer(std::string_view url, const std::vector<std::string>& addrs, DialerOptions opts) {
    if (addrs.empty()) {
        log::Warn("[dialer] No addrs provided, returning nil dialer");
        return Dialer();
    }
    auto d = multipathWSDialer::New(url, addrs, std::move(opts));
    log::Info("[dialer] Created multipathWSDialer with {} addrs", addrs.size());
    return Dialer(std::move(d));
}

asio::awaitable<Result<Socks5Conn>> Dialer::DialContext(std::string network, std::string address) {
    if (!impl_) co_return std::unexpected(DialerError(DialerErrc::NotInitialized));
    auto impl = impl_;
    auto r = co_await impl->DialContext(std::move(network), std::move(address));
    co_return r;
}
bool Dialer::IsHealthy() const {
    return impl_ && impl_->IsHealthy();
}
VirtualConnStatus Dialer::GetVirtualConnStatus() const {
    return impl_ ? impl_->GetVirtualConnStatus() : VirtualConnStatus::Disconnected;
}
MultipathState Dialer::GetMultipathState() const {
    return impl_ ? impl_->GetMultipathState() : MultipathState::Degraded;
}
void Dialer::ForceCloseSessions() {
    if (impl_) impl_->ForceCloseSession();
}
void Dialer::ResetHealth() {
    if (impl_) impl_->ResetHealth();
}
void Dialer::Close() {
    if (impl_) impl_->Close();
}
bool Dialer::IsClosed() const {
    return !impl_ || impl_->IsClosed();
}

}  // namespace tavro::q9
