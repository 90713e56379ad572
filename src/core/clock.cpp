/*
 * Provides two clocks behind one interface, and the text form of a duration. The real clock reads
 * the platform's time and sleeps on a condition variable, so a stop request can cut the wait
 * short. The fake keeps its two times and a count of sleeps under one mutex, and a single
 * condition variable wakes both its sleepers and whoever waits for them to sleep again.
 */
#include "core/clock.hpp"

#include <ctime>
#include <thread>

#include <fmt/format.h>

namespace tavro {
namespace {

class RealClock : public Clock {
  public:
    std::chrono::system_clock::time_point Now() override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point Monotonic() override {
#ifdef __APPLE__
        // CLOCK_UPTIME_RAW stops while the machine sleeps; the others Apple offers do not.
        auto ns = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
#else
        // Linux CLOCK_MONOTONIC (steady_clock) excludes suspend; CLOCK_BOOTTIME would not.
        return std::chrono::steady_clock::now();
#endif
    }
    bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        // Nobody notifies this local variable and the predicate stays false, so a spurious wakeup
        // resumes the wait; it ends when the time is up or stop is requested.
        cv.wait_for(lk, stop, d, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

Clock& SystemClock() {
    static RealClock clock;
    return clock;
}

FakeClock::FakeClock()
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))),
      mono_(std::chrono::steady_clock::time_point(std::chrono::seconds(1000))) {}

std::chrono::system_clock::time_point FakeClock::Now() {
    std::lock_guard lk(mu_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::Monotonic() {
    std::lock_guard lk(mu_);
    return mono_;
}

bool FakeClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    std::unique_lock lk(mu_);
    // The deadline is fixed under the same lock that publishes the new count, so an Advance made
    // after seeing that count is measured against this deadline.
    auto deadline = mono_ + d;
    ++sleepCalls_;
    cv_.notify_all();
    cv_.wait(lk, stop, [&] { return mono_ >= deadline; });
    return !stop.stop_requested();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
    cv_.notify_all();
}

// Wakes nobody, because sleepers compare only the monotonic time with their deadline.
void FakeClock::StepWall(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

long FakeClock::SleepCalls() {
    std::lock_guard lk(mu_);
    return sleepCalls_;
}

bool FakeClock::WaitSleepCalls(long count, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleepCalls_ > count; });
}

bool FakeClock::AdvanceAndSettle(std::chrono::nanoseconds d) {
    // Read before advancing: a sleeper that woke and slept again at once would otherwise already
    // be in the count, and the wait would miss it.
    long before = SleepCalls();
    Advance(d);
    return WaitSleepCalls(before);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns == 0) return "0s";
    std::string sign = ns < 0 ? "-" : "";
    // Negating in unsigned arithmetic also gives the right magnitude for the most negative count,
    // which has no positive counterpart in the signed type.
    unsigned long long u =
        ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    // Pads the remainder to its full width, then trims trailing zeros: 1050 ns gives whole 1 and
    // frac 50, padded to "050", so the result is "1.05".
    auto fraction = [](unsigned long long whole, unsigned long long frac, int digits) {
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        return f.empty() ? fmt::format("{}", whole) : fmt::format("{}.{}", whole, f);
    };
    if (u < 1000ULL) return fmt::format("{}{}ns", sign, u);
    if (u < 1000'000ULL) return fmt::format("{}{}µs", sign, fraction(u / 1000, u % 1000, 3));
    if (u < 1000'000'000ULL) {
        return fmt::format("{}{}ms", sign, fraction(u / 1000'000, u % 1000'000, 6));
    }
    unsigned long long secs = u / 1000'000'000ULL;
    std::string s = fraction(secs % 60, u % 1000'000'000ULL, 9) + "s";
    unsigned long long mins = secs / 60;
    if (mins == 0) return sign + s;
    unsigned long long hours = mins / 60;
    if (hours == 0) return fmt::format("{}{}m{}", sign, mins, s);
    return fmt::format("{}{}h{}m{}", sign, hours, mins % 60, s);
}

}  // namespace tavro
