// The session dialer: one multiplexed q9 session over a multipath connection, created on first
// use, rebuilt after failure and kept at two active paths; each dial is one new stream. Also the
// health record, the per-address error record with its classification, and the process-wide
// notifications the control layer subscribes to.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "q9/addrs.hpp"
#include "q9/multipath.hpp"
#include "q9/session.hpp"
#include "q9/socks5_conn.hpp"
#include "q9/ws_path.hpp"

namespace tavro::q9 {

enum class ErrorCategory : int { Unknown = 0, Fatal = 1, Temporary = 2, Auth = 3 };
std::string_view ToString(ErrorCategory c);

ErrorCategory ClassifyError(const std::optional<Error>& err);
inline ErrorCategory ClassifyError(const Error& err) {
    return ClassifyError(std::optional<Error>(err));
}
bool isAuthError(std::string_view text);
bool isTLSError(std::string_view text);
ErrorCategory classifyNetworkError(const Error& err);

// The error numbers the classification speaks of, as the client platform numbers them; the
// host's errno values are mapped by name.
std::optional<int> PortableErrno(const std::error_code& ec);

struct ConnectionError {
    Error Err;
    ErrorCategory Category = ErrorCategory::Unknown;
    std::string Address;
    int Retries = 0;
    bool IsFatal() const { return Category == ErrorCategory::Fatal; }
    bool IsAuth() const { return Category == ErrorCategory::Auth; }
    bool IsTemporary() const { return Category == ErrorCategory::Temporary; }
    void IncrementRetries() { ++Retries; }
    bool ShouldRetry() const;
};
int RetryLimit(ErrorCategory c);

// The dialer's fixed errors, compared by identity through wrapping.
enum class DialerErrc {
    NoDialers = 1,     // "no dialers available"
    AllDialersFailed,  // "all dialers failed, no healthy dialer available"
    NotInitialized,    // "dialer not initialized"
    Closed,            // "dialer closed"
};
const std::error_category& DialerCategory();
std::error_code make_error_code(DialerErrc e);
Error DialerError(DialerErrc e);
bool IsSwitchServiceError(const Error& err);

// Process-wide notifications: the callables run on tasks of their own, never inline.
using AuthErrorCallback = std::function<void(int status)>;
using ConnectionErrorCallback =
    std::function<void(ErrorCategory category, Error err, std::string address, int retries)>;
using AllAddrsFailedCallback =
    std::function<void(std::vector<std::string> addrs, Error lastError, int totalTries)>;
using MultipathStateChangeCallback = std::function<void(MultipathState from, MultipathState to)>;
void SetAuthErrorCallback(AuthErrorCallback f);
void SetConnectionErrorCallback(ConnectionErrorCallback f);
void SetAllAddrsFailedCallback(AllAddrsFailedCallback f);
void SetMultipathStateChangeCallback(MultipathStateChangeCallback f);
void triggerAuthErrorCallback(int status);
void triggerConnectionErrorCallback(const ConnectionError& e);
void triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs, const Error& last,
                                   int totalTries);
void triggerMultipathStateChangeCallback(MultipathState from, MultipathState to);

enum class VirtualConnStatus { Connected, Reconnecting, Disconnected };
std::string_view ToString(VirtualConnStatus s);

struct DialerOptions {
    // Where the dialer and its sessions run; the process's I/O pool when empty.
    std::optional<asio::any_io_executor> executor;
    // The TLS context for q9wss; the tunnel CA pool when empty.
    std::shared_ptr<asio::ssl::context> tls;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds handshakeTimeout{5000};
    std::chrono::milliseconds pingInterval{30000};
    std::size_t writeFragment = 4096;
    MultipathOptions multipath{};
    MuxConfig mux{};
    int minPaths = 2;
    std::chrono::milliseconds socksTimeout{5000};
};

class multipathWSDialer;

// The public face of the session dialer; without addresses it has no dialer behind it and
// answers every call as a dialer that cannot work.
class Dialer {
  public:
    Dialer() = default;
    explicit Dialer(std::shared_ptr<multipathWSDialer> impl) : impl_(std::move(impl)) {}
    asio::awaitable<Result<Socks5Conn>> DialContext(std::string network, std::string address);
    bool IsHealthy() const;
    VirtualConnStatus GetVirtualConnStatus() const;
    MultipathState GetMultipathState() const;
    void ForceCloseSessions();
    void ResetHealth();
    void Close();
    bool IsClosed() const;
    const std::shared_ptr<multipathWSDialer>& impl() const { return impl_; }

  private:
    std::shared_ptr<multipathWSDialer> impl_;
};

Dialer GetDialer(std::string_view url, const std::vector<std::string>& addrs, DialerOptions opts);

// The options the service runs with: the defaults above, with a test hook for the path age.
DialerOptions DefaultDialerOptions();

class multipathWSDialer : public std::enable_shared_from_this<multipathWSDialer> {
  public:
    static std::shared_ptr<multipathWSDialer> New(std::string_view url,
                                                  std::vector<std::string> addrs,
                                                  DialerOptions opts);
    ~multipathWSDialer();

    // One stream to `address` ("host:port") through the tunnel: a stream of the current session
    // (created or rebuilt as needed), then the SOCKS5 request for "tcp" (CONNECT) or "udp" (UDP
    // ASSOCIATE) within the SOCKS5 time limit.
    asio::awaitable<Result<Socks5Conn>> DialContext(std::string network, std::string address);
    // The first half of a dial: a new stream, no SOCKS5 request.
    asio::awaitable<Result<std::shared_ptr<MuxStream>>> OpenStream();

    bool IsHealthy() const;
    VirtualConnStatus GetVirtualConnStatus() const;
    MultipathState GetMultipathState() const;
    void ForceCloseSession();
    void ResetHealth();
    void Close();
    bool IsClosed() const { return closed_.load(); }

    void recordSuccess();
    void recordFailure();
    // Counts the open streams of the current session (0 without one) and, when there are
    // none, closes the session so the next dial rebuilds it: a SOCKS5 time-out with nothing
    // else alive means the session is probably dead.
    void closeSessionIfIdle(std::string_view why);

    bool recordConnectionError(const std::string& addr, const Error& err);
    void clearConnectionError(const std::string& addr);
    void clearAllConnectionErrors();
    int countTotalTries() const;
    std::optional<ConnectionError> connectionError(const std::string& addr) const;

    const std::string& logPrefix() const { return logPrefix_; }
    std::string nextAddr() { return ring_.nextAddr(); }
    const DialerOptions& options() const { return opts_; }
    // Diagnostics.
    std::string SessionID() const;
    std::shared_ptr<MultipathConn> CurrentConn() const;

  private:
    multipathWSDialer(std::string_view url, std::vector<std::string> addrs, DialerOptions opts);
    struct Current {
        std::shared_ptr<MuxSession> session;
        std::shared_ptr<MultipathConn> conn;
        std::string sessionID;
        std::optional<Strand> strand;
    };
    asio::awaitable<Result<std::shared_ptr<MuxSession>>> getSession();
    asio::awaitable<Result<std::shared_ptr<MuxSession>>> createSessionLocked();
    asio::awaitable<Result<std::shared_ptr<WSAdapter>>> createWebSocketConn(Strand strand,
                                                                            std::string addr,
                                                                            std::string sessionID);
    void kickTopUp();
    asio::awaitable<void> ensurePaths();
    void closeSession();
    PathOptions pathOptions() const;

    DialerOptions opts_;
    TunnelURL url_;
    AddrRing ring_;
    std::string logPrefix_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<Error> tlsError_;
    Strand strand_;          // serialises session creation and top-up
    mutable std::mutex mu_;  // guards cur_ (short sections only)
    Current cur_;
    bool creating_ = false;      // strand state
    bool topUpRunning_ = false;  // strand state
    asio::steady_timer createdSignal_;
    std::atomic<bool> closed_{false};
    mutable std::shared_mutex healthMu_;
    bool isHealthy_ = true;
    int failureCount_ = 0;
    mutable std::shared_mutex connErrorsMu_;
    std::map<std::string, ConnectionError> connErrors_;
};

}  // namespace tavro::q9

template <>
struct std::is_error_code_enum<tavro::q9::DialerErrc> : std::true_type {};
