/*
 * Turns log calls that passed the level check into finished lines and hands them to the current
 * sink. Each line is built from a level and time prefix, the caller's position and the message.
 * The level is an atomic, while the sink is a shared pointer guarded by a mutex. Startup reads the
 * environment and chooses between stdout and a rotating file, with stdout as the fallback.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pwd.h>

#include "core/rotating_file.hpp"

#ifndef TAVRO_SOURCE_ROOT
#define TAVRO_SOURCE_ROOT ""
#endif

namespace tavro::log {
namespace detail {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
}

namespace {

std::mutex g_sinkMu;
// Never destroyed: threads may still log while static objects are torn down at exit.
std::shared_ptr<Sink>& g_sink = *new std::shared_ptr<Sink>(std::make_shared<StdoutSink>());

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr std::string_view kPrefixes[] = {"[TRACE] ", "[DEBUG] ", "[INFO] ", "[WARN] ",
                                          "[ERROR] "};

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

void StdoutSink::write(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    // A write may accept only part of the line, so the loop continues from where it stopped; an
    // error drops the rest, as there is nowhere to report it.
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

Level LevelFromName(std::string_view name) {
    std::string up(name);
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up == "TRACE") return Level::Trace;
    if (up == "DEBUG") return Level::Debug;
    if (up == "INFO") return Level::Info;
    if (up == "WARN") return Level::Warn;
    if (up == "ERROR") return Level::Error;
    return Level::Info;
}

void SetLogLevel(std::string_view name) { SetLevel(LevelFromName(name)); }

void SetLevel(Level level) {
    detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level CurrentLevel() {
    return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed));
}

std::string FormatCaller(std::string_view file, unsigned line) {
    if (file.empty()) return "unknown:0";
    std::string_view root = TAVRO_SOURCE_ROOT;
    std::string_view rel = file;
    // The root must end in a slash for the "src/" test to match: with root "/w/",
    // "/w/src/core/log.cpp" becomes "core/log.cpp" and "/w/tools/a.cpp" becomes "tools/a.cpp".
    if (!root.empty() && file.starts_with(root)) {
        rel = file.substr(root.size());
        if (rel.starts_with("src/")) rel = rel.substr(4);
    } else if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
        rel = file.substr(slash + 1);
    }
    return fmt::format("{}:{}", rel, line);
}

std::string FormatCaller(const std::source_location& loc) {
    return FormatCaller(loc.file_name() ? std::string_view(loc.file_name()) : std::string_view(),
                        loc.line());
}

std::string FormatPrefix(Level level, long long unixMicros) {
    std::time_t secs = static_cast<std::time_t>(unixMicros / 1000000);
    long long frac = unixMicros % 1000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 gives 0
    // seconds and -1, corrected to second -1 and fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ",
                       kPrefixes[static_cast<int>(level)], tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace detail {
void emit(Level level, const std::source_location& loc, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::string line = FormatPrefix(level, micros);
    line += FormatCaller(loc);
    line += ' ';
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    // The returned copy keeps the sink alive during the write even if SetSink replaces it
    // meanwhile, and the sink mutex is no longer held while writing.
    CurrentSink()->write(line);
}
}  // namespace detail

void SetSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lk(g_sinkMu);
    // A null sink selects stdout, so emit can use the pointer without checking it.
    g_sink = sink ? std::move(sink) : std::make_shared<StdoutSink>();
}

std::shared_ptr<Sink> CurrentSink() {
    std::lock_guard lk(g_sinkMu);
    return g_sink;
}

std::string DefaultLogPath() {
    std::string dir = envOr("TAVRO_STORAGE_DIR");
    if (!dir.empty()) return dir + "/service.log";
    std::string home;
    // The account entry of the effective user comes first; HOME is consulted only when that lookup
    // yields no directory.
    if (struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    } else {
        home = envOr("HOME");
    }
    return home + "/Library/Logs/tavro-service/service.log";
}

void InitFromEnvironment() {
    // The level is set first so that it already governs the message logged at the end.
    if (std::string level = envOr("_Q9_LOG_LEVEL"); !level.empty()) SetLogLevel(level);
    std::string toStdout = envOr("_Q9_LOG_STDOUT");
    if (toStdout == "true" || toStdout == "1") {
        SetSink(std::make_shared<StdoutSink>());
        return;
    }
    std::string path = envOr("_Q9_LOG_FILE");
    if (path.empty()) path = DefaultLogPath();
    auto file = std::make_shared<RotatingFile>(RotatingFileOptions{.path = path});
    // The file is opened before it is installed, so a failure here can still switch to stdout. The
    // notice is written directly and therefore appears at whatever level is set.
    if (auto r = file->open(); !r) {
        std::string text = fmt::format("设置日志轮转失败: {}，回退到 stdout\n", r.error().message);
        StdoutSink().write(text);
        SetSink(std::make_shared<StdoutSink>());
        return;
    }
    SetSink(file);
    // Logged after the switch, so this line goes to the file it announces.
    Info("日志轮转已启用: {} (100MB, 7备份, 30天, 压缩)", path);
}

}  // namespace tavro::log
