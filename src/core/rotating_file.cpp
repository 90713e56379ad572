/*
 * Appends log lines to a file and, when the next line would exceed the size limit, renames the
 * file to a timestamped backup and opens a fresh one. A background thread then compresses backups
 * and deletes those beyond the count or age limit. One mutex guards the open file and its size,
 * another the flags shared with the thread, so writers do not wait for compression. The time in a
 * backup's name, not the file's own timestamp, decides its age.
 */
#include "core/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace tavro::log {
namespace {

// For "logs/service.log" the parts are "logs", "service" and ".log"; the extension keeps its dot.
struct Parts {
    std::string dir, stem, ext;
};

Parts splitPath(const std::string& path) {
    fs::path p(path);
    return {p.parent_path().string(), p.stem().string(), p.extension().string()};
}

std::string timestampText(std::chrono::system_clock::time_point t) {
    auto micros = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1000);
    long ms = static_cast<long>(micros % 1000);
    // Keeps the milliseconds in 0 to 999 for times before 1970 by borrowing one second.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Parses the timestamp out of a backup name; false when the name is not one of ours.
bool parseBackupTime(const std::string& name, const Parts& parts,
                     std::chrono::system_clock::time_point& out) {
    std::string prefix = parts.stem + "-";
    if (!name.starts_with(prefix)) return false;
    std::string rest = name.substr(prefix.size());
    std::string ext = parts.ext;
    // The compressed form is tested first; for ".log" it strips seven characters, leaving just the
    // time text.
    if (rest.ends_with(ext + ".gz")) {
        rest.resize(rest.size() - ext.size() - 3);
    } else if (rest.ends_with(ext)) {
        rest.resize(rest.size() - ext.size());
    } else {
        return false;
    }
    std::tm tm{};
    int ms = 0;
    char tail = 0;
    // Exactly seven conversions must succeed. The final %c catches leftover text and raises the
    // count to eight, so a name with anything after the milliseconds is rejected.
    if (std::sscanf(rest.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
        return false;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Names carry local time, so mktime is left to work out whether daylight saving applied.
    tm.tm_isdst = -1;
    std::time_t secs = std::mktime(&tm);
    if (secs == -1) return false;
    out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
    return true;
}

}  // namespace

std::string RotatingFile::BackupName(const std::string& path,
                                     std::chrono::system_clock::time_point t) {
    Parts parts = splitPath(path);
    std::string name = parts.stem + "-" + timestampText(t) + parts.ext;
    return parts.dir.empty() ? name : (fs::path(parts.dir) / name).string();
}

Result<> GzipFile(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failf("failed to open log file: {}", std::strerror(errno));
    // Output goes to a temporary name and is renamed only when complete, so an interrupted run
    // leaves no partial file under dst. Backup scans skip the ".tmp" name.
    std::string tmp = dst + ".tmp";
    gzFile out = gzopen(tmp.c_str(), "wb");
    if (out == nullptr) {
        ::close(in);
        return failf("failed to open compressed log file: {}", std::strerror(errno));
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // Closing flushes the remaining compressed data, so a full disk may show up only here; the
    // source may be deleted only if this succeeds too.
    if (gzclose(out) != Z_OK) ok = false;
    if (ok && ::rename(tmp.c_str(), dst.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail("failed to compress log file");
    }
    return {};
}

RotatingFile::RotatingFile(RotatingFileOptions opts) : opts_(std::move(opts)) {
    mill_ = std::thread([this] { millLoop(); });
}

// Stops the thread before closing the file. A pass already running is finished first, but one
// merely pending is skipped, because the loop checks the stop flag before starting work.
RotatingFile::~RotatingFile() {
    {
        std::lock_guard lk(millMu_);
        millStop_ = true;
    }
    millCv_.notify_all();
    if (mill_.joinable()) mill_.join();
    if (fd_ >= 0) ::close(fd_);
}

Result<> RotatingFile::open() {
    std::lock_guard lk(mu_);
    return openLocked();
}

Result<> RotatingFile::openLocked() {
    std::error_code ec;
    fs::path dir = fs::path(opts_.path).parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return failf("创建日志目录失败: {}", ec.message());
        ::chmod(dir.c_str(), 0755);
    }
    int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return failf("can't open new logfile: {}", std::strerror(errno));
    struct stat st{};
    // Counts what an existing file already holds, so the size limit also covers lines from earlier
    // runs.
    size_ = (::fstat(fd, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The old descriptor is released only once the new one is open, so a failed reopen leaves the
    // current one in use.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return {};
}

// Expects mu_ to be held. The rename must precede the reopen, which then creates an empty file at
// the original path; if the rename fails, the reopen finds the old file and appending goes on
// there.
void RotatingFile::rotateLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::string backup = BackupName(opts_.path, opts_.now());
    ::rename(opts_.path.c_str(), backup.c_str());
    (void)openLocked();
    {
        std::lock_guard lk(millMu_);
        millPending_ = true;
    }
    millCv_.notify_all();
}

void RotatingFile::write(std::string_view line) {
    std::lock_guard lk(mu_);
    // After a failed open, each later line tries again, so logging resumes once the path becomes
    // usable.
    if (fd_ < 0 && !openLocked()) return;
    // With a limit of 100 and 90 bytes stored, a line of 10 still fits and one of 11 rotates
    // first. An empty file is never rotated, so a line longer than the limit is written whole.
    if (size_ > 0 && size_ + line.size() > opts_.maxBytes) rotateLocked();
    if (fd_ < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
    size_ += line.size();
}

void RotatingFile::waitIdle() {
    std::unique_lock lk(millMu_);
    // Both flags are needed: pending is cleared when a pass starts, and busy covers the time until
    // it ends.
    millCv_.wait(lk, [this] { return !millPending_ && !millBusy_; });
}

void RotatingFile::millLoop() {
    std::unique_lock lk(millMu_);
    for (;;) {
        millCv_.wait(lk, [this] { return millPending_ || millStop_; });
        if (millStop_) break;
        // Cleared before the pass, so a rotation that happens during it sets the flag again and
        // causes another pass.
        millPending_ = false;
        millBusy_ = true;
        // Released during the file work so that a rotating writer can set the flag without
        // waiting.
        lk.unlock();
        millOnce();
        lk.lock();
        millBusy_ = false;
        millCv_.notify_all();
    }
}

void RotatingFile::millOnce() {
    Parts parts = splitPath(opts_.path);
    fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);
    struct Backup {
        fs::path path;
        std::chrono::system_clock::time_point t;
        bool compressed;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        std::string name = entry.path().filename().string();
        std::chrono::system_clock::time_point t;
        if (!parseBackupTime(name, parts, t)) continue;
        backups.push_back({entry.path(), t, name.ends_with(".gz")});
    }
    // Newest first, which makes a group's position in the list below its rank by age.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        return a.t > b.t;
    });
    // A plain backup and its compressed copy (a crash may leave both behind) count once.
    auto cutoff = opts_.now() - std::chrono::hours(24) * opts_.maxAgeDays;
    std::vector<std::string> groups;
    std::vector<std::string> compressedGroups;
    for (auto& b : backups) {
        std::string key = b.path.string();
        if (b.compressed) {
            key.resize(key.size() - 3);
            compressedGroups.push_back(key);
        }
        // Groups are keyed by the name without ".gz". With maxBackups 2 and groups A, B, C from
        // newest to oldest, C has rank 2 and is removed; a plain and a compressed A share rank 0.
        if (std::find(groups.begin(), groups.end(), key) == groups.end()) groups.push_back(key);
    }
    for (auto& b : backups) {
        std::string key = b.path.string();
        if (b.compressed) key.resize(key.size() - 3);
        auto rank = std::find(groups.begin(), groups.end(), key) - groups.begin();
        bool tooMany = opts_.maxBackups > 0 && rank >= opts_.maxBackups;
        // Zero turns off the age limit, as it does the count limit above.
        bool tooOld = opts_.maxAgeDays > 0 && b.t < cutoff;
        bool hasCompressed = std::find(compressedGroups.begin(), compressedGroups.end(), key) !=
                             compressedGroups.end();
        if (tooMany || tooOld) {
            fs::remove(b.path, ec);
        } else if (!b.compressed && opts_.compress) {
            // The plain file is deleted only when a compressed copy exists or has just been made;
            // after a failed attempt it stays for the next pass.
            if (hasCompressed || GzipFile(b.path.string(), key + ".gz")) fs::remove(b.path, ec);
        }
    }
}

}  // namespace tavro::log
