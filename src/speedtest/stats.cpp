/*
 * Condenses ping samples into a latency and a jitter, and converts units for display.
 */
#include "speedtest/stats.hpp"

#include <algorithm>
#include <vector>

namespace tavro::speedtest {

Duration Median(std::span<const Duration> samples) {
    if (samples.empty()) return Duration{0};
    // Sorts a copy, since Jitter needs the same samples in the order taken.
    std::vector<Duration> v(samples.begin(), samples.end());
    std::ranges::sort(v);
    std::size_t mid = v.size() / 2;
    if (v.size() % 2 == 1) return v[mid];
    // For 10, 20, 30, 40 mid is 2, giving (20 + 30) / 2 = 25.
    return (v[mid - 1] + v[mid]) / 2;
}

Duration Jitter(std::span<const Duration> samples) {
    if (samples.size() < 2) return Duration{0};
    Duration sum{0};
    for (std::size_t i = 1; i < samples.size(); ++i) {
        Duration d = samples[i] - samples[i - 1];
        sum += d < Duration{0} ? -d : d;
    }
    // There is one difference fewer than samples: 10, 14, 11 gives (4 + 3) / 2.
    return sum / static_cast<Duration::rep>(samples.size() - 1);
}

double Mbps(double bytesPerSecond) {
    return bytesPerSecond / 125000.0;
}

std::int64_t WholeMs(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace tavro::speedtest
