// Copies a captured TCP flow's bytes between the application's side and the dialed side, both
// ways at once. An end of stream is passed on as a half-close, so a request/response peer that
// waits for the client's FIN still answers; an error on either side ends both. Two kernel
// sockets (a DIRECT flow on Linux) are joined with splice through a pipe, so their bytes never
// enter user space; any other pair is copied through one bounded buffer per direction.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/flow_conn.hpp"

namespace tavro::tun {

// No byte either way for this long ends a flow: long enough for an idle interactive session
// (the application's keep-alives reset it), short enough that a vanished peer's flow is freed.
inline constexpr std::chrono::minutes kRelayIdleTimeout{10};
inline constexpr std::size_t kRelayBufferSize = 32 * 1024;

struct RelayOptions {
    std::chrono::steady_clock::duration idleTimeout = kRelayIdleTimeout;
    // Bytes application → destination, and back; called as they are passed on.
    std::function<void(std::size_t)> onUpload;
    std::function<void(std::size_t)> onDownload;
    // Join two kernel sockets with splice when both sides have one.
    bool splice = true;
};

// Returns when both directions have ended (or the idle time-out or an error ended them); both
// connections are closed then. Run it on the strand the connections' sockets belong to.
boost::asio::awaitable<void> Relay(std::shared_ptr<net::StreamConn> app,
                                   std::shared_ptr<net::StreamConn> remote, RelayOptions options);

// Closes the pipes kept for reuse between flows; the engine calls it when it stops.
void ReleaseSplicePipes();

}  // namespace tavro::tun
