// The session dialer: one multiplexed q9 session over a multipath connection, created on first
// use, rebuilt after failure and kept at the minimum of active paths; each dial is one new
// stream. Also the health record and the per-address error record.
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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "q9/addrs.hpp"
#include "q9/errors.hpp"
#include "q9/multipath.hpp"
#include "q9/notifications.hpp"
#include "q9/session.hpp"
#include "q9/socks5_conn.hpp"
#include "q9/ws_path.hpp"

namespace tavro::q9 {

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
    MultipathOptions multipath{};  // also holds the minimum of active paths kept
    MuxConfig mux{};
    std::chrono::milliseconds socksTimeout{5000};
    // Who hears of refused credentials, failing addresses and state changes; nobody when empty.
    std::shared_ptr<const TunnelNotifications> notifications;
    // Opens one path of session `sessionID` to `addr` ("host:port") on `strand`; the q9
    // WebSocket path of the dialer's URL when empty (then `tls` is used; otherwise not).
    std::function<asio::awaitable<Result<std::shared_ptr<WSAdapter>>>(
        Strand strand, std::string addr, std::string sessionID)>
        openPath;
};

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
    // The session the next dial would use, created now when there is none; no stream is opened.
    asio::awaitable<Result<void>> Connect();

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
    // Opens a path through opts_.openPath or the WebSocket path, keeping the address's error
    // record.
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
    std::shared_ptr<const TunnelNotifications> notes_;  // never null
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<Error> tlsError_;  // q9wss without a TLS context to be had: why no path opens
    Strand strand_;                  // serialises session creation and top-up
    mutable std::mutex mu_;          // guards cur_ (short sections only)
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
