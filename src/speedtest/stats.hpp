// The arithmetic of a speed test's figures: pure, so each rule is tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace tavro::speedtest {

using Duration = std::chrono::nanoseconds;

// The middle sample (the mean of the two middle ones for an even count); 0 for none.
Duration Median(std::span<const Duration> samples);
// Mean absolute difference of successive samples, in the order they were taken; 0 for fewer
// than two.
Duration Jitter(std::span<const Duration> samples);
// Bytes per second as megabits per second (1 Mbit = 125 000 bytes).
double Mbps(double bytesPerSecond);
// Whole milliseconds, truncated.
std::int64_t WholeMs(Duration d);

}  // namespace tavro::speedtest
