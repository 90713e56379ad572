// One path of a q9 session: a WebSocket connection (optionally over TLS) to one tunnel server
// address. The multipath layer puts several of them behind the multiplexer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"

namespace tavro::q9 {

namespace asio = boost::asio;

inline constexpr std::string_view kPathTarget = "/q9v3";
inline constexpr std::string_view kUserAgent = "Q9-Client/1.0";
// The read error of a path the server closed (close handshake or end of stream).
inline constexpr const char* kPathEOF = "EOF";

struct TunnelURL {
    std::string scheme;    // lower case
    std::string host;      // without port or brackets
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    bool useTLS() const { return scheme == "q9wss"; }
};

TunnelURL parseURL(std::string_view text);

// The q9 upgrade request's own headers; exposed so the header rules can be checked.
struct UpgradeHeaders {
    std::string sessionId;      // X-Q9-Session-Id, absent when empty
    std::string authorization;  // "Basic ..." only when both user and password are set
};
UpgradeHeaders makeUpgradeHeaders(const TunnelURL& url, const std::string& sessionId);

// A TLS client context trusting exactly the tunnel CA pool (never the system store): a tunnel
// server is only ever vouched for by our own authorities. One per dialer, shared by its paths.
Result<std::shared_ptr<asio::ssl::context>> NewTunnelTlsContext();
// The same from PEM text (tests and tools with their own CA).
Result<std::shared_ptr<asio::ssl::context>> NewTunnelTlsContext(std::string_view caPem);

struct PathOptions {
    std::shared_ptr<asio::ssl::context> tls;  // required for q9wss
    std::chrono::milliseconds connectTimeout{5000};
    // Covers the TLS handshake and the HTTP exchange together.
    std::chrono::milliseconds handshakeTimeout{5000};
    std::chrono::milliseconds pingInterval{30000};
    std::size_t writeFragment = 4096;  // largest WebSocket fragment the client sends
    std::string logPrefix = "[multipath-dialer]";
    // Fires with 401 or 402 when the server refuses the credentials; posted, so the upgrade
    // never waits for it.
    std::function<void(int status)> onAuthError;
};

// Whether a message is worth compressing when the server accepted compression: judged from the
// byte statistics of its start, since what a tunnel carries is mostly encrypted or already
// compressed, and deflating such data costs far more CPU than it saves bytes. The protocol lets
// every message be sent compressed or not.
bool WorthCompressing(std::span<const std::uint8_t> msg);

// The upgraded connection. Every operation must run on the strand the path was opened on.
// Reads return whole messages: the peer puts exactly one multiplexer frame in each, and handing
// them on whole is what keeps frames from two paths from interleaving mid-frame.
class WSAdapter {
  public:
    using RTTCallback = std::function<void(std::chrono::nanoseconds)>;
    virtual ~WSAdapter() = default;

    virtual asio::awaitable<Result<std::vector<std::uint8_t>>> ReadMessage() = 0;
    // One binary message.
    virtual asio::awaitable<Result<void>> WriteMessage(std::span<const std::uint8_t> msg) = 0;
    // One binary message given in two parts (`head`, then `body`). The default joins them.
    virtual asio::awaitable<Result<void>> WriteMessageParts(std::span<const std::uint8_t> head,
                                                            std::span<const std::uint8_t> body);
    // Sends a ping after everything written so far and waits for its pong, which proves the
    // server has read all of it; false when the pong did not come within `limit`.
    virtual asio::awaitable<bool> Flush(std::chrono::milliseconds limit) = 0;
    // Abrupt: no close frame; pending operations fail.
    virtual void Close() = 0;
    virtual void SetRTTCallback(RTTCallback cb) = 0;
    virtual std::string RemoteAddr() const = 0;
};

// Opens a path to `addr` ("host:port") through the direct dialer: TCP connect, TLS for
// "q9wss", the WebSocket upgrade. The path's socket and tasks live on `strand`.
asio::awaitable<Result<std::shared_ptr<WSAdapter>>> createWebSocketConn(
    asio::strand<asio::any_io_executor> strand, const TunnelURL& url, std::string addr,
    std::string sessionId, PathOptions opts);

}  // namespace tavro::q9
