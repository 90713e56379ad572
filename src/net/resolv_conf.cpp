/*
 * Reads, recognises, replaces and restores a resolv.conf at a given path. A marker line in the
 * content tells whether the file is still ours, and the restore decision rests on that, while the
 * restore itself follows the kind recorded in the backup. New content and new links are built
 * under a temporary name and then renamed over the path, so a reader finds either the old file or
 * the complete new one.
 */
#include "net/resolv_conf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/strings.hpp"

namespace tavro::net {
namespace {

namespace fs = std::filesystem;

std::string errnoText() { return std::strerror(errno); }

// A name beside the file, so the rename stays on one file system and is atomic.
std::string tempBeside(const std::string& path) { return path + ".tavro-new"; }

Result<> renameOver(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // The error text is taken before the unlink, which can change errno.
        auto err = errnoText();
        ::unlink(from.c_str());
        return failf("rename failed: {}", err);
    }
    return {};
}

}  // namespace

ResolvConfState ReadResolvConf(const std::string& path) {
    ResolvConfState s;
    std::error_code ec;
    // The link itself is examined, not what it points to, so a dangling link is still reported as
    // a symlink and not as absent.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
        s.kind = kResolvConfAbsent;
        return s;
    }
    if (fs::is_symlink(st)) {
        s.kind = kResolvConfSymlink;
        s.target = fs::read_symlink(path, ec).string();
    } else {
        s.kind = kResolvConfRegular;
    }
    // Opening follows a link, so the content is that of its target. If the open fails, content is
    // left as it was and the kind still stands.
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        s.content = ss.str();
    }
    return s;
}

bool UsesResolvedStub(std::string_view content) {
    std::istringstream in{std::string(content)};
    std::string word, addr;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        // Both words must be read before either is compared, so a bare "nameserver" line is not
        // matched against the address left in addr by an earlier line. Further words on the line
        // are ignored.
        if (fields >> word >> addr && word == "nameserver" && addr == kResolvedStub) return true;
    }
    return false;
}

bool IsOurResolvConf(std::string_view content) {
    std::istringstream in{std::string(content)};
    for (std::string line; std::getline(in, line);) {
        // The marker counts on any line, not just the first, and trimming lets it match with
        // spaces around it.
        if (TrimSpace(line) == kResolvConfMarker) return true;
    }
    return false;
}

std::string OurResolvConf(std::string_view dns) {
    return std::string(kResolvConfMarker) + "\nnameserver " + std::string(dns) + "\n";
}

Result<> WriteResolvConf(const std::string& path, std::string_view content) {
    // O_EXCL below refuses an existing name, so a leftover from an interrupted run has to go first
    // or the open would fail with EEXIST.
    const std::string tmp = tempBeside(path);
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return failf("open {}: {}", tmp, errnoText());
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the data, so each round continues from the count already
        // done.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto err = errnoText();
            ::close(fd);
            ::unlink(tmp.c_str());
            return failf("write {}: {}", tmp, err);
        }
        done += static_cast<std::size_t>(n);
    }
    // The umask must not narrow it: every user's programs read this file.
    ::fchmod(fd, 0644);
    ::fsync(fd);
    ::close(fd);
    // If the path is a symlink, the rename replaces the link and leaves the file it pointed to
    // unchanged.
    return renameOver(tmp, path);
}

ResolvConfRestore DecideResolvConfRestore(const ResolvConfState& now, bool haveBackup) {
    // Content without the marker was written by someone else since, and it must not be overwritten
    // with an older backup.
    if (!IsOurResolvConf(now.content)) return ResolvConfRestore::LeaveAlone;
    return haveBackup ? ResolvConfRestore::Backup : ResolvConfRestore::Empty;
}

Result<> RestoreResolvConf(const std::string& path, const DNSBackup& backup) {
    if (backup.ResolvConfKind == kResolvConfAbsent) {
        // A file that is already gone is the state wanted here, so ENOENT counts as success.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return failf("remove {}: {}", path, errnoText());
        }
        return {};
    }
    if (backup.ResolvConfKind == kResolvConfSymlink) {
        const std::string tmp = tempBeside(path);
        ::unlink(tmp.c_str());
        // symlink cannot replace an existing name, so the link is made beside the path and renamed
        // into place.
        if (::symlink(backup.ResolvConfTarget.c_str(), tmp.c_str()) != 0) {
            return failf("symlink {}: {}", tmp, errnoText());
        }
        return renameOver(tmp, path);
    }
    return WriteResolvConf(path, backup.OriginalResolvConf);
}

}  // namespace tavro::net
