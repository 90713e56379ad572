// One byte stream for the multiplexer over several WebSocket paths of the same session.
//
// Frames go whole to one path and the peer merges its paths in order of arrival, with no
// sequence numbers. So, unlike a scheduler that picks the best path for every write, the writer
// stays on its path while that path is writable and changes only when a write fails, when the
// path starts draining or is removed, or when another path has been clearly better for a while;
// before a planned change the old path is flushed (a ping answered by a pong proves the server
// read everything before it), so nothing written earlier can arrive after what follows.
//
// Readers hand on whole messages (one frame each), so frames from two paths never interleave
// mid-frame. Everything runs on the session's strand; counts and state are also atomics for
// callers elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "q9/session.hpp"
#include "q9/ws_path.hpp"

namespace tavro::q9 {

using Strand = asio::strand<asio::any_io_executor>;
using Nanos = std::chrono::nanoseconds;

enum class PhysicalPathState : int { Active = 0, Draining = 1, Closed = 2 };
std::string_view ToString(PhysicalPathState s);

enum class MultipathState : int { Normal = 0, Recovering = 1, Degraded = 2 };
std::string_view ToString(MultipathState s);

// RTT and write outcome of one path; the ranking is computed from them. Not synchronised: it
// lives on the connection's strand (copies serve diagnostics).
class PathMetrics {
  public:
    static constexpr Nanos kDefaultRTT = std::chrono::milliseconds(500);
    static constexpr Nanos kMaxRTTSample = std::chrono::seconds(30);

    void RecordRTT(Nanos d);
    void RecordSuccess();
    void RecordFailure();
    Nanos GetRTT() const { return hasValidRTT_ ? rttEWMA_ : kDefaultRTT; }
    Nanos GetLastRTT() const { return lastRTT_; }
    Nanos GetJitter() const { return rttJitter_; }
    bool HasValidRTT() const { return hasValidRTT_; }
    double GetSuccessRate() const;
    double GetFailureRate() const { return 1.0 - GetSuccessRate(); }
    std::pair<std::uint64_t, std::uint64_t> GetCounts() const {
        return {successCount_, failureCount_};
    }
    Nanos TimeSinceLastRTT() const;
    // Lower is better: half a point per 100 ms of RTT, 0.3 per 50 ms of jitter, and a failure
    // term growing from 0 to about 3.82.
    double Score() const;
    void Reset() { *this = PathMetrics(); }

  private:
    std::array<Nanos, 10> rttSamples_{};
    std::size_t rttSampleIdx_ = 0;
    bool rttSampleFull_ = false;
    Nanos rttEWMA_{0}, rttJitter_{0}, lastRTT_{0};
    std::uint64_t successCount_ = 0, failureCount_ = 0;
    std::chrono::steady_clock::time_point lastSuccess_{}, lastFailure_{}, lastRTTUpdate_{};
    bool hasValidRTT_ = false;
};

struct PathStats {
    std::uint64_t ID = 0;
    std::string State;
    std::string Remote;
    Nanos Age{0};
    std::uint64_t BytesRead = 0, BytesWritten = 0;
    Nanos RTT{0}, Jitter{0};
    std::uint64_t SuccessCount = 0, FailureCount = 0;
    double Score = 0;
    bool HasValidRTT = false;
};

struct MultipathStats {
    std::size_t TotalPaths = 0, ActivePaths = 0;
    std::vector<PathStats> Paths;
};

struct MultipathOptions {
    // Fewer active paths than this is a shortage: the owner is asked for more.
    int minPaths = 2;
    std::chrono::milliseconds pathMaxAge{300'000};
    std::chrono::milliseconds expiryInterval{30'000};
    std::chrono::milliseconds drainTimeout{30'000};
    std::chrono::milliseconds recoveryTimeout{60'000};  // also how long a write waits for a path
    std::chrono::milliseconds waitPollStep{100};
    std::chrono::milliseconds degradedRetryInterval{5'000};
    std::chrono::milliseconds writeTimeout{10'000};
    std::size_t readQueueCapacity = 256;
    // A planned change of the write path waits at most this long for the old path's flush.
    std::chrono::milliseconds flushLimit{2'000};
    // Another path must rank better and score at least this much lower for this long before the
    // writer moves to it without being forced.
    double switchMargin = 0.25;
    std::chrono::milliseconds switchHold{10'000};
};

class MultipathConn : public FrameTransport, public std::enable_shared_from_this<MultipathConn> {
  public:
    using PathShortageCallback = std::function<void(int active, int total)>;
    using StateChangeCallback = std::function<void(MultipathState from, MultipathState to)>;

    static std::shared_ptr<MultipathConn> New(Strand strand, MultipathOptions opts = {});
    ~MultipathConn() override;

    // Safe from any thread; the path joins on the strand. "multipath: connection closed" once
    // closed (the path is then closed too).
    Result<void> AddPath(std::shared_ptr<WSAdapter> conn);
    // Marks the path draining; "multipath: path not found" for an unknown one.
    asio::awaitable<Result<void>> RemovePath(std::shared_ptr<WSAdapter> conn);

    int PathCount() const { return totalCount_.load(); }
    int ActivePathCount() const { return activeCount_.load(); }
    MultipathState getState() const { return state_.load(); }
    bool IsClosed() const { return closed_.load(); }

    // Called on tasks of their own, never inline.
    void SetPathShortageCallback(PathShortageCallback f);
    void SetStateChangeCallback(StateChangeCallback f);

    asio::awaitable<MultipathStats> Stats();

    // FrameTransport (strand only).
    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
    asio::awaitable<Result<std::vector<std::uint8_t>>> ReadBlock() override;
    asio::awaitable<Result<void>> WriteFrame(std::span<const std::uint8_t> frame) override;
    asio::awaitable<Result<void>> WriteFrameParts(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> body) override;
    void Close() override;

  private:
    struct Path {
        std::uint64_t id = 0;
        std::shared_ptr<WSAdapter> conn;
        PhysicalPathState state = PhysicalPathState::Active;
        std::chrono::steady_clock::time_point addedAt{};
        std::chrono::milliseconds maxAge{};
        std::uint64_t bytesRead = 0, bytesWritten = 0;
        std::chrono::steady_clock::time_point lastReadAt{}, lastWriteAt{};
        PathMetrics metrics;
        bool writeFailed = false;  // draining because a write failed: nothing to flush
        bool drainTimerStarted = false;
    };

    MultipathConn(Strand strand, MultipathOptions opts);
    void start();
    void addOnStrand(std::shared_ptr<WSAdapter> conn);
    asio::awaitable<void> readLoop(std::shared_ptr<Path> p);
    // Waits until a message is queued; false when the connection closed with none left.
    asio::awaitable<bool> waitForMessage();
    asio::awaitable<void> expiryLoop();
    asio::awaitable<void> writeWatchdog();
    asio::awaitable<void> drainTimer(std::shared_ptr<Path> p);
    asio::awaitable<void> degradedRetry();
    void markDraining(const std::shared_ptr<Path>& p, bool startTimer);
    void removePath(std::uint64_t id);
    void closePath(Path& p);
    std::vector<std::shared_ptr<Path>> getActivePaths() const;
    static bool ranksBefore(const Path& b, const Path& a);
    asio::awaitable<std::shared_ptr<Path>> chooseWritePath();
    asio::awaitable<Result<void>> waitForActivePath(std::chrono::milliseconds limit);
    void checkAndUpdateState();
    void setState(MultipathState s);
    void recount();
    void closeOnStrand();
    template <class F>
    void fire(F f);

    Strand strand_;
    MultipathOptions opts_;
    std::map<std::uint64_t, std::shared_ptr<Path>> paths_;
    std::uint64_t nextID_ = 0;
    bool hadActivePath_ = false;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t headOffset_ = 0;
    StrandSignal dataSignal_, roomSignal_;
    asio::steady_timer pathSignal_, expiryTimer_, retryTimer_, writeGuard_;
    // The path write in progress (the session never runs two) and when it must have finished.
    std::shared_ptr<WSAdapter> writing_;
    std::chrono::steady_clock::time_point writeDeadline_{};
    std::optional<std::uint64_t> writePath_;
    std::optional<std::uint64_t> betterPath_;
    std::chrono::steady_clock::time_point betterSince_{};
    std::chrono::steady_clock::time_point recoveryStarted_{};
    bool degradedRetryRunning_ = false;
    std::atomic<bool> closed_{false};
    std::atomic<int> totalCount_{0}, activeCount_{0};
    std::atomic<MultipathState> state_{MultipathState::Normal};
    std::mutex cbMu_;
    PathShortageCallback onShortage_;
    StateChangeCallback onStateChange_;
};

}  // namespace tavro::q9
