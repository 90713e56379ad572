// The process's executors: one io_context run by a small pool of threads for all network I/O,
// and a separate pool for blocking work (commands, key derivation, transfers, file I/O), so a
// blocking call never stalls an io thread. Both start on first use.
#pragma once

#include <stop_token>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavro::runtime {

boost::asio::io_context& Io();
boost::asio::thread_pool& Blocking();

// Requested once when the process begins to stop. Work that no owner can cancel on its own (a
// backend call a request is waiting on, a rule download) watches it, so a stop never waits for
// a slow peer.
std::stop_token Stopping();
void RequestStop();

// Stops both pools and joins their threads. Later uses of Io()/Blocking() are not allowed.
void Shutdown();

}  // namespace tavro::runtime
