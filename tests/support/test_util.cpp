/*
 * Helpers that swap process-wide state for a test and put it back: the log sink and level, an
 * environment variable, and standard output. Each saves the old state before replacing it. The
 * environment, directory and output helpers undo their work in destructors, whereas the log
 * capture is undone by calling Restore.
 */
#include "support/test_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace tavro::test {

std::shared_ptr<LogCapture> LogCapture::Install(log::Level level) {
    auto cap = std::make_shared<LogCapture>();
    cap->previous_ = log::CurrentSink();
    cap->previousLevel_ = log::CurrentLevel();
    log::SetSink(cap);
    log::SetLevel(level);
    return cap;
}

void LogCapture::write(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
}

bool LogCapture::Contains(std::string_view needle) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::Restore() {
    if (previous_) log::SetSink(previous_);
    log::SetLevel(previousLevel_);
    previous_.reset();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // An unset variable leaves old_ empty, which differs from one set to an empty string, so the
    // destructor knows whether to set or remove it.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ = base / ("tavro-test-" + std::to_string(rd()));
        std::error_code ec;
        // False for a name that already exists, so a directory is never shared; another random
        // name is tried.
        if (std::filesystem::create_directory(path_, ec)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own access to the directory, which would block the removal.
    // The error code keeps both calls from throwing in a destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

StdoutCapture::StdoutCapture() {
    file_ = (dir_.path() / "stdout.txt").string();
    // Text buffered earlier must reach the original output before the descriptor is redirected.
    fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture() {
    // Flushed while the descriptor still points at the file, so captured text does not spill onto
    // the real output.
    fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
}

std::string StdoutCapture::Text() {
    fflush(stdout);
    return ReadFile(file_);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tavro::test
