/*
 * Presents several WebSocket paths as one connection: frames go out whole on one chosen path, and
 * messages from the paths' read loops meet in one queue for ReadSome and ReadBlock. A path that
 * ages out turns Draining: still read, no longer chosen for writes. Counts of active paths drive
 * the connection state, whose changes and shortages are reported by callback so the owner can add
 * paths. Paths, queue and write choice have no lock and belong to the strand: reads and writes
 * must be called on it, while AddPath, RemovePath, Stats and Close move there themselves.
 */
#include "q9/multipath.hpp"

#include <cmath>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tavro::q9 {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Completes a wait with its error code as a value instead of throwing, so cancelling a timer is an
// ordinary way to wake a coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = SteadyClock::time_point::max();

constexpr const char* kErrClosed = "multipath: connection closed";
constexpr const char* kErrNoActive = "multipath: no active path available";
constexpr const char* kErrNotFound = "multipath: path not found";
constexpr const char* kErrAllFailed = "multipath: all paths failed";

// Half a second is added before the truncation, which rounds to the nearest second: 1.6 s prints
// as "2s", 1.4 s as "1s".
std::string secs(Nanos d) {
    return fmt::format(
        "{}s", std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500))
                   .count());
}

std::string dur(Nanos d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 1000) return fmt::format("{}µs", us);
    return fmt::format("{:.3f}ms", static_cast<double>(us) / 1000.0);
}

// Waits for `t` to fire or be cancelled.
asio::awaitable<void> waitOn(asio::steady_timer& t, SteadyClock::time_point until) {
    // Setting the expiry cancels waits already pending on the same timer, and cancel() ends a wait
    // early too, so a return does not prove that the time has passed. Callers recheck their
    // conditions.
    t.expires_at(until);
    co_await t.async_wait(kAwait);
}

}  // namespace

std::string_view ToString(PhysicalPathState s) {
    switch (s) {
        case PhysicalPathState::Active:
            return "active";
        case PhysicalPathState::Draining:
            return "draining";
        case PhysicalPathState::Closed:
            return "closed";
    }
    return "unknown";
}

std::string_view ToString(MultipathState s) {
    switch (s) {
        case MultipathState::Normal:
            return "normal";
        case MultipathState::Recovering:
            return "recovering";
        case MultipathState::Degraded:
            return "degraded";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Metrics

void PathMetrics::RecordRTT(Nanos d) {
    // An unusable sample is dropped before it touches anything, so it can neither shift the
    // average nor mark the path as measured.
    if (d <= Nanos::zero() || d > kMaxRTTSample) return;
    rttSamples_[rttSampleIdx_] = d;
    rttSampleIdx_ = (rttSampleIdx_ + 1) % rttSamples_.size();
    if (rttSampleIdx_ == 0) rttSampleFull_ = true;
    // The first sample seeds the average and half of it the jitter. With 40 ms and then 80 ms, the
    // average goes from 40 to 45 ms; the deviation is taken from the new average, 35 ms, and moves
    // the jitter from 20 to 23.75 ms.
    if (!hasValidRTT_) {
        rttEWMA_ = d;
        rttJitter_ = d / 2;
        hasValidRTT_ = true;
    } else {
        auto ewma =
            0.875 * static_cast<double>(rttEWMA_.count()) + 0.125 * static_cast<double>(d.count());
        rttEWMA_ = Nanos(static_cast<std::int64_t>(ewma));
        auto dev = std::abs(static_cast<double>(d.count() - rttEWMA_.count()));
        rttJitter_ = Nanos(
            static_cast<std::int64_t>(0.75 * static_cast<double>(rttJitter_.count()) + 0.25 * dev));
    }
    lastRTT_ = d;
    lastRTTUpdate_ = SteadyClock::now();
}

void PathMetrics::RecordSuccess() {
    ++successCount_;
    lastSuccess_ = SteadyClock::now();
}

void PathMetrics::RecordFailure() {
    ++failureCount_;
    lastFailure_ = SteadyClock::now();
}

double PathMetrics::GetSuccessRate() const {
    auto total = successCount_ + failureCount_;
    // A path without a single attempt counts as fully successful, which also avoids a division by
    // zero.
    return total == 0 ? 1.0 : static_cast<double>(successCount_) / static_cast<double>(total);
}

Nanos PathMetrics::TimeSinceLastRTT() const {
    if (!hasValidRTT_) return Nanos::max();
    return SteadyClock::now() - lastRTTUpdate_;
}

// Lower is better. At an RTT of 100 ms, a jitter of 50 ms and no failures the score is 0.5 + 0.3 +
// 0 = 0.8; if half the writes had failed, the exponential term would add about 0.7, so failures
// weigh ever more as they grow common.
double PathMetrics::Score() const {
    auto total = successCount_ + failureCount_;
    double f = total == 0 ? 0.0 : static_cast<double>(failureCount_) / static_cast<double>(total);
    return 0.5 * (static_cast<double>(GetRTT().count()) / 100'000'000.0) +
           0.3 * (static_cast<double>(rttJitter_.count()) / 50'000'000.0) +
           0.2 * (std::exp(3.0 * f) - 1.0);
}

// ---------------------------------------------------------------------------------------------
// Connection

MultipathConn::MultipathConn(Strand strand, MultipathOptions opts)
    : strand_(std::move(strand)),
      opts_(opts),
      dataSignal_(strand_),
      roomSignal_(strand_),
      pathSignal_(strand_, kNever),
      expiryTimer_(strand_),
      retryTimer_(strand_),
      writeGuard_(strand_) {}

MultipathConn::~MultipathConn() = default;

std::shared_ptr<MultipathConn> MultipathConn::New(Strand strand, MultipathOptions opts) {
    std::shared_ptr<MultipathConn> c(new MultipathConn(std::move(strand), opts));
    log::Debug("[multipath] created (maxAge: {})", secs(opts.pathMaxAge));
    // The loops take shared_from_this(), which works only once a shared_ptr owns the object, so
    // they are started here and not in the constructor.
    c->start();
    return c;
}

// Both loops hold a strong reference, so dropping the last outside pointer does not destroy the
// connection; Close has to end them.
void MultipathConn::start() {
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->expiryLoop(); }, asio::detached);
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->writeWatchdog(); }, asio::detached);
}

// One timer for every write instead of one armed and cancelled per frame: a write only records
// its deadline, and the watchdog, waking at the latest at the deadline of the write it last
// saw, closes a path whose write is still running past its own.
asio::awaitable<void> MultipathConn::writeWatchdog() {
    while (!closed_) {
        // When idle it wakes once per write timeout, which is soon enough: with a timeout of 10 s,
        // a write begun 3 s into the wait is due at 13 s, is seen at 10 s, and the timer is then
        // set for 13 s.
        auto until = writing_ ? writeDeadline_ : SteadyClock::now() + opts_.writeTimeout;
        co_await waitOn(writeGuard_, until);
        if (closed_) break;
        if (writing_ && SteadyClock::now() >= writeDeadline_) {
            // Cleared as it is closed; otherwise the next round would wait on the same past
            // deadline and spin until the write returned.
            std::exchange(writing_, nullptr)->Close();
        }
    }
}

void MultipathConn::SetPathShortageCallback(PathShortageCallback f) {
    std::lock_guard lock(cbMu_);
    onShortage_ = std::move(f);
}

void MultipathConn::SetStateChangeCallback(StateChangeCallback f) {
    std::lock_guard lock(cbMu_);
    onStateChange_ = std::move(f);
}

// Callbacks run beside the strand, so they may call back in (or wait on the dialer) freely.
template <class F>
void MultipathConn::fire(F f) {
    // post does not run the function inline, so a callback is never run under cbMu_, which the
    // callers hold at this point. Each caller posts a copy, so replacing a callback does not
    // disturb one already queued.
    asio::post(strand_.get_inner_executor(), std::move(f));
}

Result<void> MultipathConn::AddPath(std::shared_ptr<WSAdapter> conn) {
    // On this failure the adapter has not been taken over or closed. Once accepted, it is closed
    // by addOnStrand if the connection closes in between.
    if (closed_) return fail(kErrClosed);
    // Counted at once so a caller topping up sees the path before the strand takes it.
    ++totalCount_;
    ++activeCount_;
    asio::dispatch(strand_, [self = shared_from_this(), conn = std::move(conn)]() mutable {
        self->addOnStrand(std::move(conn));
    });
    return {};
}

void MultipathConn::addOnStrand(std::shared_ptr<WSAdapter> conn) {
    if (closed_) {
        conn->Close();
        return;
    }
    auto p = std::make_shared<Path>();
    p->id = nextID_++;
    p->conn = std::move(conn);
    p->addedAt = SteadyClock::now();
    p->maxAge = opts_.pathMaxAge;
    paths_[p->id] = p;
    // Lets checkAndUpdateState tell a connection that lost its paths from one still waiting for
    // its first, which must not enter Recovering.
    hadActivePath_ = true;
    // Replaces the early increments from AddPath with counts taken from the map itself.
    recount();
    checkAndUpdateState();
    // The path owns the adapter and the adapter holds this callback, so a strong capture would
    // form a cycle that keeps both alive.
    std::weak_ptr<Path> weak = p;
    p->conn->SetRTTCallback([weak](Nanos d) {
        auto path = weak.lock();
        if (!path) return;
        path->metrics.RecordRTT(d);
        log::Trace("[multipath] path#{} RTT recorded: {} (score: {:.2f})", path->id, dur(d),
                   path->metrics.Score());
    });
    // Wakes a writer in waitForActivePath now; setState does so only when the state changes.
    pathSignal_.cancel();
    asio::co_spawn(
        strand_, [self = shared_from_this(), p] { return self->readLoop(p); }, asio::detached);
    log::Info("[multipath] path#{} added (total: {})", p->id, paths_.size());
}

void MultipathConn::recount() {
    int active = 0;
    for (auto& [id, p] : paths_)
        if (p->state == PhysicalPathState::Active) ++active;
    totalCount_ = static_cast<int>(paths_.size());
    activeCount_ = active;
}

// Moves one path's messages into the shared queue until the path fails or closes, and then takes
// the path out of the set. Each path has its own loop, so order is kept within a path but not
// across paths.
asio::awaitable<void> MultipathConn::readLoop(std::shared_ptr<Path> p) {
    bool failed = false;
    while (!closed_ && p->state != PhysicalPathState::Closed) {
        auto msg = co_await p->conn->ReadMessage();
        if (!msg) {
            if (msg.error().message == kPathEOF) {
                log::Debug("[multipath] path#{} EOF", p->id);
            } else if (!closed_ && p->state != PhysicalPathState::Closed) {
                log::Warn("[multipath] path#{} read error: {}", p->id, msg.error().message);
            }
            failed = true;
            break;
        }
        p->bytesRead += msg->size();
        p->lastReadAt = SteadyClock::now();
        log::Trace("[multipath] path#{} read {} bytes -> queue", p->id, msg->size());
        // Backpressure: while the queue is full this loop keeps its message and reads no further
        // from its path. The condition is tested again after each wake, since another path's loop
        // may have taken the room.
        while (!closed_ && queue_.size() >= opts_.readQueueCapacity)
            co_await roomSignal_.Wait();
        if (closed_) break;
        // An empty message carries no frame bytes and would read as end of stream.
        if (msg->empty()) continue;
        queue_.push_back(std::move(*msg));
        dataSignal_.Notify();
    }
    if (failed && p->state == PhysicalPathState::Active) {
        // No drain timer is needed, because the path is removed just below. The state check comes
        // first, so the loss of the last active path starts recovery.
        markDraining(p, false);
        checkAndUpdateState();
    }
    // Also ends a path that was already draining when its peer finished. If Close or the drain
    // timer removed the path earlier, its state is Closed and nothing is done.
    if (p->state == PhysicalPathState::Draining) removePath(p->id);
}

asio::awaitable<bool> MultipathConn::waitForMessage() {
    while (queue_.empty() && !closed_) co_await dataSignal_.Wait();
    // True promises the caller a front message; false means that the connection is closed and
    // nothing is queued.
    co_return !queue_.empty();
}

// Reads as a byte stream, without regard to message borders on later calls: a 10-byte message read
// through a 4-byte buffer comes out as 4, 4 and 2 bytes, with headOffset_ marking the place
// between calls.
asio::awaitable<Result<std::size_t>> MultipathConn::ReadSome(std::span<std::uint8_t> buf) {
    if (!co_await waitForMessage()) co_return fail(kErrClosed);
    auto& head = queue_.front();
    auto n = std::min(buf.size(), head.size() - headOffset_);
    std::memcpy(buf.data(), head.data() + headOffset_, n);
    headOffset_ += n;
    if (headOffset_ == head.size()) {
        queue_.pop_front();
        headOffset_ = 0;
        // The capacity counts messages, not bytes, so room appears only when a whole message has
        // been used up.
        roomSignal_.Notify();
    }
    co_return n;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> MultipathConn::ReadBlock() {
    if (!co_await waitForMessage()) co_return fail(kErrClosed);
    auto block = std::move(queue_.front());
    queue_.pop_front();
    // ReadSome may have taken the front of this message already; at offset 4 of 10 only the last 6
    // bytes are returned. This lets the two read methods be mixed without repeating or losing
    // bytes.
    if (headOffset_ > 0) {
        block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(headOffset_));
        headOffset_ = 0;
    }
    roomSignal_.Notify();
    co_return block;
}

// Returns the active paths best first, so the callers just take the front.
std::vector<std::shared_ptr<MultipathConn::Path>> MultipathConn::getActivePaths() const {
    std::vector<std::shared_ptr<Path>> out;
    for (auto& [id, p] : paths_)
        if (p->state == PhysicalPathState::Active) out.push_back(p);
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        for (std::size_t j = i + 1; j < out.size(); ++j)
            if (ranksBefore(*out[j], *out[i])) std::swap(out[i], out[j]);
    return out;
}

bool MultipathConn::ranksBefore(const Path& b, const Path& a) {
    bool bv = b.metrics.HasValidRTT(), av = a.metrics.HasValidRTT();
    // An unmeasured path has a score that rests on no round trip, so it is ranked behind the
    // measured ones instead of being compared by number.
    if (bv != av) return bv;
    double bs = b.metrics.Score(), as = a.metrics.Score();
    if (bs != as) return bs < as;
    // Equal scores go to the newer path, since ids only grow. The tie-break also makes the order
    // definite for two different paths.
    return b.id > a.id;
}

asio::awaitable<Result<void>> MultipathConn::waitForActivePath(std::chrono::milliseconds limit) {
    auto end = SteadyClock::now() + limit;
    while (!closed_) {
        // Once Degraded, writers fail at once instead of each waiting out the limit.
        if (state_ == MultipathState::Degraded) co_return fail(kErrNoActive);
        if (activeCount_ > 0) co_return Result<void>{};
        // Entering Degraded depends on somebody checking the clock; doing it here lets a waiting
        // writer notice the end of recovery without depending on expiryLoop's interval.
        checkAndUpdateState();
        if (SteadyClock::now() >= end) co_return fail(kErrNoActive);
        if (state_ == MultipathState::Degraded) co_return fail(kErrNoActive);
        // The wait is capped at one poll step so that the state is checked again even if nothing
        // cancels pathSignal_.
        auto step = std::min<SteadyClock::duration>(end - SteadyClock::now(), opts_.waitPollStep);
        co_await waitOn(pathSignal_, SteadyClock::now() + step);
    }
    co_return fail(kErrClosed);
}

// Keeps the current write path unless it can no longer take writes or another path has been
// clearly better for a sustained time. A planned change flushes the old path first.
asio::awaitable<std::shared_ptr<MultipathConn::Path>> MultipathConn::chooseWritePath() {
    auto ranked = getActivePaths();
    if (ranked.empty()) co_return nullptr;
    // This refers into ranked, so it must not be used after ranked is rebuilt below.
    auto& best = ranked.front();
    std::shared_ptr<Path> current;
    // The choice is kept as an id, so a path removed meanwhile is simply not found.
    if (writePath_) {
        if (auto it = paths_.find(*writePath_); it != paths_.end()) current = it->second;
    }
    if (current && current->state == PhysicalPathState::Active) {
        if (best == current) {
            betterPath_.reset();
            co_return current;
        }
        // A measured path beats an unmeasured one outright; otherwise the lead must reach the
        // margin. With a margin of 0.1, a current score of 0.8 is challenged only by 0.7 or less,
        // so small swings do not move the traffic.
        bool clearly = ranksBefore(*best, *current) &&
                       (best->metrics.HasValidRTT() != current->metrics.HasValidRTT() ||
                        best->metrics.Score() + opts_.switchMargin <= current->metrics.Score());
        auto now = SteadyClock::now();
        if (!clearly) {
            betterPath_.reset();
            co_return current;
        }
        // A new challenger starts the hold time afresh, and any write that finds no clear lead
        // resets it. The lead is sampled only when a frame is written.
        if (betterPath_ != best->id) {
            betterPath_ = best->id;
            betterSince_ = now;
        }
        if (now - betterSince_ < opts_.switchHold) co_return current;
        log::Debug("[multipath] write path moving from path#{} to path#{} (score {:.2f} -> {:.2f})",
                   current->id, best->id, current->metrics.Score(), best->metrics.Score());
    }
    // A planned change: let what the old path still carries reach the server first.
    if (current && current->state != PhysicalPathState::Closed && !current->writeFailed) {
        auto conn = current->conn;
        auto limit = opts_.flushLimit;
        // The result is only logged: the limit bounds the delay, and an old path that cannot
        // confirm does not hold up the change.
        bool flushed = co_await conn->Flush(limit);
        if (!flushed) log::Debug("[multipath] path#{} flush not confirmed, moving on", current->id);
        // The set may have changed while waiting.
        ranked = getActivePaths();
        if (ranked.empty()) co_return nullptr;
    }
    betterPath_.reset();
    writePath_ = ranked.front()->id;
    co_return ranked.front();
}

asio::awaitable<Result<void>> MultipathConn::WriteFrame(std::span<const std::uint8_t> frame) {
    auto r = co_await WriteFrameParts({}, frame);
    co_return r;
}

// Sends head and body as one message on one path, trying again on the next path after a failure.
// Expects one call at a time, because writing_ and writeDeadline_ describe a single write. A
// failed path leaves the active set, so the loop runs out of candidates unless new paths arrive.
asio::awaitable<Result<void>> MultipathConn::WriteFrameParts(std::span<const std::uint8_t> head,
                                                             std::span<const std::uint8_t> body) {
    if (closed_) co_return fail(kErrClosed);
    const std::size_t size = head.size() + body.size();
    // An empty frame succeeds without needing a path; the read side skips empty messages as well.
    if (size == 0) co_return Result<void>{};
    auto ready = co_await waitForActivePath(opts_.recoveryTimeout);
    if (!ready) co_return ready;
    std::optional<Error> lastError;
    bool tried = false;
    for (;;) {
        if (closed_) co_return fail(kErrClosed);
        auto p = co_await chooseWritePath();
        if (!p) break;
        tried = true;
        // A write that hangs (peer not reading) fails the path after the write timeout.
        auto conn = p->conn;
        // Hands the write to writeWatchdog. The slot is emptied as soon as the write returns, so a
        // finished write is not closed for lateness.
        writing_ = conn;
        writeDeadline_ = SteadyClock::now() + opts_.writeTimeout;
        auto r = co_await conn->WriteMessageParts(head, body);
        writing_.reset();
        if (r) {
            p->bytesWritten += size;
            p->lastWriteAt = SteadyClock::now();
            p->metrics.RecordSuccess();
            // Guarded: the score and the duration text would be computed for every frame.
            if (log::Enabled(log::Level::Trace))
                log::Trace("[multipath] write {} bytes via path#{} (score: {:.2f}, rtt: {})",
                           size, p->id, p->metrics.Score(), dur(p->metrics.GetRTT()));
            co_return Result<void>{};
        }
        p->metrics.RecordFailure();
        log::Warn("[multipath] path#{} write failed: {}, trying next", p->id, r.error().message);
        // Keeps chooseWritePath from waiting for a flush on a path that can no longer write.
        p->writeFailed = true;
        // No drain timer here: the path's own read loop removes it when its reading ends.
        if (p->state == PhysicalPathState::Active) markDraining(p, false);
        writePath_.reset();
        lastError = r.error();
    }
    // The error of the last path tried says more than the general message.
    if (lastError) co_return std::unexpected(*lastError);
    co_return fail(tried ? kErrAllFailed : kErrNoActive);
}

// Takes the path out of write selection while its read loop carries on, so replies under way can
// still arrive. The state check is left to the callers, which lets expiryLoop mark several paths
// before one check.
void MultipathConn::markDraining(const std::shared_ptr<Path>& p, bool startTimer) {
    p->state = PhysicalPathState::Draining;
    recount();
    if (startTimer && !p->drainTimerStarted) {
        p->drainTimerStarted = true;
        asio::co_spawn(
            strand_, [self = shared_from_this(), p] { return self->drainTimer(p); },
            asio::detached);
    }
}

asio::awaitable<void> MultipathConn::drainTimer(std::shared_ptr<Path> p) {
    asio::steady_timer t(strand_);
    auto until = SteadyClock::now() + opts_.drainTimeout;
    while (!closed_ && p->state == PhysicalPathState::Draining && SteadyClock::now() < until) {
        // Polls once a second so a path that closed or a connection that closed ends it early.
        co_await waitOn(t, std::min(until, SteadyClock::now() + std::chrono::seconds(1)));
    }
    if (!closed_ && p->state == PhysicalPathState::Draining) {
        log::Warn("[multipath] path#{} drain timeout, force closing", p->id);
        removePath(p->id);
    }
}

void MultipathConn::removePath(std::uint64_t id) {
    auto it = paths_.find(id);
    // An unknown id is ignored, as the read loop and the drain timer can both come to remove the
    // same path.
    if (it == paths_.end()) return;
    // Holds the path past the erase, which drops the map's own reference.
    auto p = it->second;
    paths_.erase(it);
    recount();
    if (writePath_ == id) writePath_.reset();
    closePath(*p);
    log::Info("[multipath] path#{} removed (remaining: {})", id, paths_.size());
}

void MultipathConn::closePath(Path& p) {
    if (p.state == PhysicalPathState::Closed) return;
    // Set before Close so that the read loop, when its read fails, finds the path Closed: it then
    // neither logs a read error nor marks the path as draining.
    p.state = PhysicalPathState::Closed;
    p.conn->Close();
    log::Debug("[multipath] path#{} closed (read: {} bytes, written: {} bytes)", p.id, p.bytesRead,
               p.bytesWritten);
}

asio::awaitable<Result<void>> MultipathConn::RemovePath(std::shared_ptr<WSAdapter> conn) {
    auto self = shared_from_this();
    auto op = [self, conn]() -> asio::awaitable<Result<void>> {
        if (self->closed_) co_return fail(kErrClosed);
        for (auto& [id, p] : self->paths_) {
            if (p->conn != conn) continue;
            // A path that is already draining still counts as success, but gets no second timer.
            if (p->state == PhysicalPathState::Active) {
                self->markDraining(p, true);
                log::Info("[multipath] path#{} marked as draining", id);
                self->checkAndUpdateState();
            }
            co_return Result<void>{};
        }
        co_return fail(kErrNotFound);
    };
    // Runs the search on the strand whatever executor the caller is on. The captures live in the
    // closure, not in the coroutine frame, so the closure is moved into co_spawn to last as long
    // as the coroutine.
    auto r = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

asio::awaitable<void> MultipathConn::expiryLoop() {
    while (!closed_) {
        co_await waitOn(expiryTimer_, SteadyClock::now() + opts_.expiryInterval);
        if (closed_) break;
        auto now = SteadyClock::now();
        std::vector<std::shared_ptr<Path>> expired;
        for (auto& [id, p] : paths_)
            if (p->state == PhysicalPathState::Active && now - p->addedAt > p->maxAge)
                expired.push_back(p);
        for (auto& p : expired) {
            log::Info("[multipath] path#{} expired (age: {}), marking as draining", p->id,
                      secs(now - p->addedAt));
            markDraining(p, true);
        }
        // Run each round even if nothing expired: it lets recovery time out with no writer
        // waiting, and reports a lasting shortage again.
        checkAndUpdateState();
    }
}

// Any active path means Normal, whatever came before. Losing the last one leads to Recovering, and
// staying there past the recovery timeout to Degraded, which is left only when a path becomes
// active.
void MultipathConn::checkAndUpdateState() {
    if (closed_) return;
    int a = activeCount_, t = totalCount_;
    auto s = state_.load();
    auto shortage = [this](int active, int total) {
        std::lock_guard lock(cbMu_);
        if (onShortage_) fire([f = onShortage_, active, total] { f(active, total); });
    };
    if (a > 0) {
        if (s != MultipathState::Normal) setState(MultipathState::Normal);
        // Sent at every check while below the minimum, so the callback must bear repeats. With a
        // minimum of 2, one active and one draining path report (1, 2).
        if (a < opts_.minPaths) shortage(a, t);
    } else if (hadActivePath_ && s == MultipathState::Normal) {
        setState(MultipathState::Recovering);
        shortage(0, t);
    } else if (s == MultipathState::Recovering &&
               SteadyClock::now() - recoveryStarted_ > opts_.recoveryTimeout) {
        log::Warn("[multipath] recovery timeout after {}, entering degraded state",
                  secs(SteadyClock::now() - recoveryStarted_));
        setState(MultipathState::Degraded);
    }
}

void MultipathConn::setState(MultipathState s) {
    auto old = state_.load();
    if (old == s) return;
    state_ = s;
    // The start time is set only on entering Recovering, so repeated checks do not extend the
    // timeout.
    if (s == MultipathState::Recovering) recoveryStarted_ = SteadyClock::now();
    log::Info("[multipath] state: {} -> {}", ToString(old), ToString(s));
    // Comes after state_ is stored, so a woken writer sees the new state.
    pathSignal_.cancel();
    {
        std::lock_guard lock(cbMu_);
        if (onStateChange_) fire([f = onStateChange_, old, s] { f(old, s); });
    }
    // The flag stays set until the loop ends. If the state leaves Degraded and returns while the
    // loop sleeps, the same loop carries on and no second one starts.
    if (s == MultipathState::Degraded && !degradedRetryRunning_) {
        degradedRetryRunning_ = true;
        asio::co_spawn(
            strand_, [self = shared_from_this()] { return self->degradedRetry(); }, asio::detached);
    }
}

asio::awaitable<void> MultipathConn::degradedRetry() {
    log::Info("[multipath] degraded retry started, will retry every {}",
              secs(opts_.degradedRetryInterval));
    for (;;) {
        co_await waitOn(retryTimer_, SteadyClock::now() + opts_.degradedRetryInterval);
        if (state_ != MultipathState::Degraded) {
            log::Info("[multipath] degraded retry stopped: state changed to {}",
                      ToString(state_.load()));
            break;
        }
        if (closed_) {
            log::Info("[multipath] degraded retry stopped: connection closed");
            break;
        }
        int a = activeCount_, t = totalCount_;
        log::Info(
            "[multipath] degraded retry: triggering PathShortageCallback (active={}, total={})", a,
            t);
        // Taken after the wait and released at the end of the round, so the lock is not held
        // across a suspension.
        std::lock_guard lock(cbMu_);
        if (onShortage_) fire([f = onShortage_, a, t] { f(a, t); });
    }
    degradedRetryRunning_ = false;
}

asio::awaitable<MultipathStats> MultipathConn::Stats() {
    auto self = shared_from_this();
    // Collects everything on the strand without suspending, so the figures belong to one moment.
    auto op = [self]() -> asio::awaitable<MultipathStats> {
        MultipathStats st;
        auto now = SteadyClock::now();
        for (auto& [id, p] : self->paths_) {
            PathStats ps;
            ps.ID = id;
            ps.State = std::string(ToString(p->state));
            ps.Remote = p->conn->RemoteAddr();
            ps.Age = now - p->addedAt;
            ps.BytesRead = p->bytesRead;
            ps.BytesWritten = p->bytesWritten;
            ps.RTT = p->metrics.GetRTT();
            ps.Jitter = p->metrics.GetJitter();
            std::tie(ps.SuccessCount, ps.FailureCount) = p->metrics.GetCounts();
            ps.Score = p->metrics.Score();
            ps.HasValidRTT = p->metrics.HasValidRTT();
            if (p->state == PhysicalPathState::Active) ++st.ActivePaths;
            st.Paths.push_back(std::move(ps));
        }
        st.TotalPaths = st.Paths.size();
        co_return st;
    };
    auto r = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

void MultipathConn::Close() {
    // Only the first call goes on. The flag is visible to other threads at once, while the cleanup
    // waits for its turn on the strand.
    if (closed_.exchange(true)) return;
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void MultipathConn::closeOnStrand() {
    // Moved out first, so code that looks at paths_ during the closing finds it empty.
    auto paths = std::move(paths_);
    paths_.clear();
    for (auto& [id, p] : paths) closePath(*p);
    totalCount_ = 0;
    activeCount_ = 0;
    // Messages not yet read are dropped; waiting readers then get the closed error instead.
    queue_.clear();
    headOffset_ = 0;
    // closed_ is already set, so the coroutines woken from here on see it and finish, releasing
    // the references they hold to the connection.
    dataSignal_.Notify();
    roomSignal_.Notify();
    pathSignal_.cancel();
    expiryTimer_.cancel();
    retryTimer_.cancel();
    writeGuard_.cancel();
    log::Info("[multipath] closed");
}

}  // namespace tavro::q9
