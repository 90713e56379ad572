// The process-wide log: five levels, one line per message, caller position from
// std::source_location. A message below the current level costs one comparison.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tavro::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Destination of finished lines. Each call receives one whole line ending in '\n' and must
// write it with a single write so lines from different threads never interleave.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
};

namespace detail {
extern std::atomic<int> g_level;
void emit(Level level, const std::source_location& loc, std::string_view message);

template <class... Args>
struct FormatWithLocation {
    fmt::format_string<Args...> fmt;
    std::source_location loc;

    template <class S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval FormatWithLocation(const S& s,
                                 std::source_location l = std::source_location::current())
        : fmt(s), loc(l) {}
};

template <class... Args>
void logAt(Level level, const std::source_location& loc, fmt::string_view f, Args&... args) {
    if (static_cast<int>(level) < g_level.load(std::memory_order_relaxed)) return;
    emit(level, loc, fmt::vformat(f, fmt::make_format_args(args...)));
}
}  // namespace detail

inline bool Enabled(Level level) {
    return static_cast<int>(level) >= detail::g_level.load(std::memory_order_relaxed);
}

template <class... Args>
void Trace(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::logAt(Level::Trace, f.loc, fmt::string_view(f.fmt), args...);
}
template <class... Args>
void Debug(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::logAt(Level::Debug, f.loc, fmt::string_view(f.fmt), args...);
}
template <class... Args>
void Info(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::logAt(Level::Info, f.loc, fmt::string_view(f.fmt), args...);
}
template <class... Args>
void Warn(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::logAt(Level::Warn, f.loc, fmt::string_view(f.fmt), args...);
}
template <class... Args>
void Error(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::logAt(Level::Error, f.loc, fmt::string_view(f.fmt), args...);
}

// Upper-cases the name and matches it exactly; anything unknown selects INFO.
Level LevelFromName(std::string_view name);
void SetLogLevel(std::string_view name);
void SetLevel(Level level);
Level CurrentLevel();

// "file:line" relative to the source tree's src/ when below it, else to the tree's root, else
// the bare file name; "unknown:0" when no position is known.
std::string FormatCaller(const std::source_location& loc);
std::string FormatCaller(std::string_view file, unsigned line);

// "[INFO] 2025/12/17 09:15:02.123456 " for the given wall-clock time in microseconds.
std::string FormatPrefix(Level level, long long unixMicros);

// Reads _Q9_LOG_LEVEL, _Q9_LOG_STDOUT, _Q9_LOG_FILE and TAVRO_STORAGE_DIR and installs the sink.
// Called once, first thing in main.
void InitFromEnvironment();
// The path the log file takes when none is named.
std::string DefaultLogPath();

void SetSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> CurrentSink();

class StdoutSink : public Sink {
public:
    void write(std::string_view line) override;
};

}  // namespace tavro::log
