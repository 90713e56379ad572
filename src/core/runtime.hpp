// The process's executors: one io_context run by a small pool of threads for all network I/O,
// and a separate pool for blocking work (commands, key derivation, transfers, file I/O), so a
// blocking call never stalls an io thread. Both start on first use.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavro::runtime {

boost::asio::io_context& Io();
boost::asio::thread_pool& Blocking();

// Stops both pools and joins their threads. Later uses of Io()/Blocking() are not allowed.
void Shutdown();

}  // namespace tavro::runtime
