// Small helpers shared by the unit tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tavro::test {

// Collects log lines for the life of the object and restores the previous sink after.
class LogCapture : public log::Sink {
public:
    static std::shared_ptr<LogCapture> Install(log::Level level = log::Level::Trace);
    ~LogCapture() override = default;
    void write(std::string_view line) override;
    std::vector<std::string> Lines() const;
    bool Contains(std::string_view needle) const;
    void Restore();

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::shared_ptr<log::Sink> previous_;
    log::Level previousLevel_ = log::Level::Info;
};

// RAII: restores the capture on scope exit.
struct ScopedLogCapture {
    explicit ScopedLogCapture(log::Level level = log::Level::Trace)
        : cap(LogCapture::Install(level)) {}
    ~ScopedLogCapture() { cap->Restore(); }
    LogCapture* operator->() { return cap.get(); }
    std::shared_ptr<LogCapture> cap;
};

// Sets (or unsets, with nullopt) an environment variable and restores it on scope exit.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory removed on scope exit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Redirects the process's standard output into a file while alive; Text() returns what was
// written so far.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string Text();

private:
    int saved_ = -1;
    TempDir dir_;
    std::string file_;
};

std::string ReadFile(const std::filesystem::path& p);

}  // namespace tavro::test
