/*
 * Moves bytes between two connections in both directions at once until both have ended, one fails
 * or the flow stays idle too long. Relay picks the way, Splice for two TCP sockets on Linux and
 * Copy otherwise, with one coroutine per direction and Watchdog beside them. The three share an
 * Activity stamp, which the directions renew and the watchdog reads, and an abort function that
 * closes both connections. A clean end of one direction leaves the other running; an abort is
 * meant for both, as pending operations fail on closed connections.
 */
#include "tun/relay.hpp"

#include <atomic>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream_conn.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tavro::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

struct Activity {
    // Starts at the present time, so a new flow gets its full idle time before the first byte.
    // Relaxed order is enough, as the stamp guards no other data.
    std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
    void Touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point Last() const {
        return Clock::time_point(Clock::duration(last.load(std::memory_order_relaxed)));
    }
};

void Count(const std::function<void(std::size_t)>& f, std::size_t n) {
    // Calling an empty std::function would throw; the check lets callers leave the counters unset.
    if (f) f(n);
}

asio::awaitable<void> Copy(net::StreamConn& from, net::StreamConn& to, Activity& activity,
                           const std::function<void(std::size_t)>& count,
                           const std::function<void()>& abort) {
    std::vector<std::uint8_t> buf(kRelayBufferSize);
    for (;;) {
        auto n = co_await from.Read(buf);
        if (!n) break;
        if (*n == 0) {
            // Returning without abort lets the opposite direction carry on, for example with the
            // answer to a finished request.
            co_await to.CloseWrite();
            co_return;
        }
        auto w = co_await to.WriteAll(std::span(buf.data(), *n));
        if (!w) break;
        // Data counts as activity only once written, so a peer that stops taking data lets the
        // idle time run.
        activity.Touch();
        Count(count, *n);
    }
    abort();
}

#ifdef __linux__
// The pipe a splice runs through. Pipes are pooled: making and closing one costs four system
// calls, a third of what a short connection spends in the relay. Only an empty pipe goes back.
class Pipe {
  public:
    Pipe() {
        {
            std::lock_guard lk(PoolMu());
            if (!Pool().empty()) {
                std::tie(fds_[0], fds_[1]) = Pool().back();
                Pool().pop_back();
                return;
            }
        }
        // On failure both descriptors become -1; ok() is then false and the destructor closes
        // nothing.
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        if (!ok()) return;
        // Bytes left inside would reach the next flow that takes the pipe, so such a pipe is
        // closed instead.
        if (empty_) {
            std::lock_guard lk(PoolMu());
            if (Pool().size() < kPoolLimit) {
                Pool().emplace_back(fds_[0], fds_[1]);
                return;
            }
        }
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int in() const { return fds_[1]; }
    int out() const { return fds_[0]; }
    // Nothing left inside: the pipe may serve another flow.
    void SetEmpty(bool e) { empty_ = e; }

    static void Drain() {
        std::vector<std::pair<int, int>> all;
        {
            std::lock_guard lk(PoolMu());
            // The swap keeps the lock short, with the descriptors closed outside it. Pipes in use
            // are not in the pool and stay open.
            all.swap(Pool());
        }
        for (auto [a, b] : all) {
            ::close(a);
            ::close(b);
        }
    }

  private:
    // Up to 256 idle pipes, so 512 descriptors, are kept; beyond that a returned pipe is closed.
    static constexpr std::size_t kPoolLimit = 256;
    static std::mutex& PoolMu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, int>>& Pool() {
        static std::vector<std::pair<int, int>> p;
        return p;
    }
    int fds_[2];
    bool empty_ = true;
};

// One direction of a kernel-to-kernel flow: socket → pipe → socket, waiting for readiness through
// the sockets' own reactor registration.
asio::awaitable<void> Splice(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                             Activity& activity, const std::function<void(std::size_t)>& count,
                             const std::function<void()>& abort) {
    Pipe pipe;
    if (!pipe.ok()) {
        abort();
        co_return;
    }
    constexpr std::size_t kChunk = 1 << 16;
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
        // The other direction or the watchdog may have closed a socket during the last wait, so
        // both are checked before a handle is used.
        if (!from.is_open() || !to.is_open()) break;
        const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.in(), nullptr, kChunk, kFlags);
        if (n == 0) {
            boost::system::error_code ec;
            to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (n < 0) {
            // The pipe is empty at this point, so EAGAIN means that the source has nothing to read
            // yet, not that the pipe is full.
            if (errno != EAGAIN && errno != EINTR) break;
            auto [ec] = co_await from.async_wait(asio::socket_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            continue;
        }
        std::size_t pending = static_cast<std::size_t>(n);
        // Set before draining starts, so that an exit with bytes still inside keeps the pipe out
        // of the pool.
        pipe.SetEmpty(false);
        // The target may take less than offered: if it accepts 40000 of 65536 bytes, 25536 stay
        // pending for the next round. A break leaves `pending` above zero, which the check after
        // the loop takes as failure.
        while (pending > 0) {
            if (!to.is_open()) break;
            const ssize_t m = ::splice(pipe.out(), nullptr, to.native_handle(), nullptr, pending, kFlags);
            if (m > 0) {
                pending -= static_cast<std::size_t>(m);
                Count(count, static_cast<std::size_t>(m));
                continue;
            }
            if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
                auto [ec] = co_await to.async_wait(asio::socket_base::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                continue;
            }
            break;
        }
        if (pending > 0) break;
        pipe.SetEmpty(true);
        activity.Touch();
    }
    abort();
}
#endif

asio::awaitable<void> Watchdog(Activity& activity, Clock::duration idle,
                               const std::function<void()>& abort) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Activity moves the stamp, not the timer. With an idle time of 10 minutes and the last
        // byte at minute 4, the timer wakes at minute 10, finds the due time is now 14 and sleeps
        // four minutes more.
        const auto due = activity.Last() + idle;
        if (Clock::now() >= due) break;
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The wait is cancelled when both directions have ended; Relay then does the closing.
        if (ec) co_return;
    }
    abort();
}

}  // namespace

void ReleaseSplicePipes() {
#ifdef __linux__
    Pipe::Drain();
#endif
}

asio::awaitable<void> Relay(std::shared_ptr<net::StreamConn> app,
                            std::shared_ptr<net::StreamConn> remote, RelayOptions options) {
    Activity activity;
    // This can run more than once per flow, so Close must bear repeated calls. The captured
    // references hold because Relay's frame outlives the coroutines it awaits.
    const std::function<void()> abort = [&] {
        app->Close();
        remote->Close();
    };
#ifdef __linux__
    auto* a = dynamic_cast<net::TcpStreamConn*>(app.get());
    auto* r = dynamic_cast<net::TcpStreamConn*>(remote.get());
    if (options.splice && a && r && a->NativeHandle() >= 0 && r->NativeHandle() >= 0) {
        boost::system::error_code ec;
        // SPLICE_F_NONBLOCK covers the pipe only; a blocking socket would hold up the thread and
        // the other coroutines on it.
        a->socket().non_blocking(true, ec);
        r->socket().non_blocking(true, ec);
        // && waits for both directions, while || finishes with whichever comes first, the pair or
        // the watchdog, and cancels the other.
        co_await ((Splice(a->socket(), r->socket(), activity, options.onUpload, abort) &&
                   Splice(r->socket(), a->socket(), activity, options.onDownload, abort)) ||
                  Watchdog(activity, options.idleTimeout, abort));
        // Two clean ends have only shut down the sending sides, so the connections still need
        // closing.
        abort();
        co_return;
    }
#endif
    co_await ((Copy(*app, *remote, activity, options.onUpload, abort) &&
               Copy(*remote, *app, activity, options.onDownload, abort)) ||
              Watchdog(activity, options.idleTimeout, abort));
    abort();
}

}  // namespace tavro::tun
