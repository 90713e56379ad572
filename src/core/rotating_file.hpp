// Size-rotated log file: when a write would take the file past its limit, the file is renamed
// to "<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (local time) and a new one is started. A background
// worker then removes backups beyond the count or age limits and gzips the rest, so rotation
// never stalls the threads that log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"

namespace tavro::log {

struct RotatingFileOptions {
    std::string path;
    std::uint64_t maxBytes = 100ull * 1024 * 1024;
    int maxBackups = 7;
    int maxAgeDays = 30;
    bool compress = true;
    // Source of the rotation time; replaceable so tests get predictable names.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

class RotatingFile : public Sink {
public:
    explicit RotatingFile(RotatingFileOptions opts);
    ~RotatingFile() override;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Creates the directory (mode 0755) and opens the file for appending.
    Result<> open();
    void write(std::string_view line) override;
    // Blocks until pending clean-up and compression work is done (used at shutdown and in tests).
    void waitIdle();

    // "service.log" at the given local time -> "service-2025-12-17T09-15-02.123.log".
    static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

private:
    Result<> openLocked();
    void rotateLocked();
    void millLoop();
    void millOnce();

    RotatingFileOptions opts_;
    std::mutex mu_;
    int fd_ = -1;
    std::uint64_t size_ = 0;

    std::mutex millMu_;
    std::condition_variable millCv_;
    bool millPending_ = false;
    bool millBusy_ = false;
    bool millStop_ = false;
    std::thread mill_;
};

// gzip `src` into `dst` (default compression level). The data goes to a temporary name first, so a
// crash never leaves a partial `dst` that would later be taken for a finished copy.
Result<> GzipFile(const std::string& src, const std::string& dst);

}  // namespace tavro::log
