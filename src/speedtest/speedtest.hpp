// One speed test: find a server, ping it, download, upload, with progress reported stage by
// stage. The result is always there, also on failure, carrying whatever was measured before
// the failing step.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "speedtest/limits.hpp"
#include "speedtest/stats.hpp"

namespace tavro::speedtest {

struct Result {
    std::string ServerName;
    std::string ServerID;
    Duration Latency{0};
    Duration Jitter{0};
    double DownloadSpeed = 0;  // Mbit/s
    double UploadSpeed = 0;    // Mbit/s
    double PacketLoss = 0;     // not measured
    bool Success = false;
    std::optional<tavro::Error> Error;
    bool ForcedDirect = false;
    Duration TestDuration{0};  // start to success; 0 on failure
};

// (stage, message, percentage, current speed in Mbit/s)
using Progress =
    std::function<void(std::string_view stage, std::string_view message, int percentage,
                       double currentSpeed)>;

// Where the test runs against and how it is bounded.
struct TestSetup {
    std::string baseUrl;  // the speed-test endpoint
    Limits limits;
    std::stop_token stop;  // the service's stop: the test ends at once with an error
};

// `serverID` empty: the lowest-latency server. Otherwise its decimal id (text that does not
// parse counts as 0); when no server has it, the lowest-latency one is used all the same.
Result TestWithServerID(bool forceDirect, const std::string& serverID, const Progress& progress,
                        const TestSetup& setup);

}  // namespace tavro::speedtest
