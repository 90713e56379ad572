// How long each part of a speed test may take and how hard it pushes. Every stage is bounded,
// and so is the whole test, so a server that stops answering ends the test with an error
// instead of leaving it (and the progress view that follows it) hanging.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace tavro::speedtest {

struct Limits {
    using ms = std::chrono::milliseconds;
    ms listRequest = std::chrono::seconds(10);  // server list, the caller's information
    ms connect = std::chrono::seconds(5);       // TCP and TLS set-up of any connection
    int pingCount = 10;                         // ping samples, after one that connects
    ms pingRequest = std::chrono::seconds(3);   // each ping
    int pickPings = 3;                          // samples per server when choosing by latency
    std::size_t pickCandidates = 10;            // servers tried, from the top of the list
    int connections = 4;                        // parallel transfers
    ms warmup = std::chrono::seconds(2);        // moved but not counted: slow start
    ms duration = std::chrono::seconds(8);      // measured, after the warm-up
    ms stall = std::chrono::seconds(5);         // nothing moved for this long fails
    ms tick = ms(250);                          // live rate reports, at most this often
    std::size_t uploadChunk = 8u << 20;         // body of one upload request
    long bufferSize = 512 * 1024;               // libcurl's receive buffer
    ms total = std::chrono::seconds(60);        // the whole test
};

// The moment the whole test must be over.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(std::chrono::milliseconds budget)
        : at_(Clock::now() + budget), budget_(budget) {}

    Clock::time_point At() const { return at_; }
    std::chrono::milliseconds Budget() const { return budget_; }
    bool Passed() const { return Clock::now() >= at_; }
    // `limit`, shortened to what is left (at least 1 ms, so 0 never means "no limit").
    std::chrono::milliseconds Cap(std::chrono::milliseconds limit) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
        return std::clamp(left, std::chrono::milliseconds{1}, limit);
    }

  private:
    Clock::time_point at_;
    std::chrono::milliseconds budget_;
};

}  // namespace tavro::speedtest
