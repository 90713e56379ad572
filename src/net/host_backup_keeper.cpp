/*
 * Keeps the host-network backup in two places, a key-value store and a file, so that losing one
 * leaves the other. Load takes each record from the store first and fills gaps from the file; Save
 * replaces both copies with the state it is given. Storage problems are logged and not returned,
 * and an unreadable copy counts as absent.
 */
#include "net/host_backup_keeper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"

namespace tavro::net {
namespace {

// A failed Get gives nothing and logs nothing. Text that is there but does not form a valid record
// is logged and then treated the same, which lets Load turn to the file.
template <class Record>
std::optional<Record> fromStore(BackupStore& store, std::string_view key) {
    auto raw = store.Get(key);
    if (!raw) return std::nullopt;
    auto j = ParseJson(*raw);
    Result<Record> rec = j ? Record::FromJson(*j) : std::unexpected(j.error());
    if (!rec) {
        log::Warn("[hostnet] Ignoring unreadable backup {}: {}", key, rec.error());
        return std::nullopt;
    }
    return *rec;
}

// One record under its key; an absent record is deleted.
template <class Record>
void saveKey(BackupStore& store, std::string_view key, const std::optional<Record>& record) {
    if (record) {
        if (auto r = store.Set(key, Dump(record->ToJson())); !r) {
            log::Warn("[hostnet] Failed to save backup {}: {}", key, r.error());
        }
    } else if (auto r = store.Delete(key); !r) {
        log::Warn("[hostnet] Failed to delete backup {}: {}", key, r.error());
    }
}

}  // namespace

// The store is held by reference, so it has to outlive the keeper.
HostBackupKeeper::HostBackupKeeper(BackupStore& store, std::string runDir)
    : store_(store), runDir_(std::move(runDir)) {}

HostBackup HostBackupKeeper::Load() {
    HostBackup out;
    out.route = fromStore<RouteBackup>(store_, kRouteBackupKey);
    out.dns = fromStore<DNSBackup>(store_, kDNSBackupKey);
    if (out.route && out.dns) return out;

    std::ifstream in(FilePath(), std::ios::binary);
    if (!in) return out;
    std::ostringstream text;
    text << in.rdbuf();
    auto file = HostBackup::Decode(text.str());
    if (!file) {
        log::Warn("[hostnet] Ignoring unreadable backup file {}: {}", FilePath(), file.error());
        return out;
    }
    // Merged record by record: a route from the store stays even when the file holds a different
    // one.
    if (!out.route) out.route = file->route;
    if (!out.dns) out.dns = file->dns;
    return out;
}

// The argument is the full state: a record absent from it is deleted from the store and left out
// of the file. To change one record, pass the other along too.
void HostBackupKeeper::Save(const HostBackup& backup) {
    saveKey(store_, kRouteBackupKey, backup.route);
    saveKey(store_, kDNSBackupKey, backup.dns);

    const std::string path = FilePath();
    if (backup.empty()) {
        // Without this, Load would bring the cleared records back from the file. A file already
        // gone is no error.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            log::Warn("[hostnet] Failed to delete backup file {}: {}", path, std::strerror(errno));
        }
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(runDir_, ec);
    ::chmod(runDir_.c_str(), 0755);
    // Written beside and renamed over, so a crash mid-write leaves the former copy whole.
    const std::string tmp = path + ".new";
    const std::string text = backup.Encode();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A short write counts as failure, and fsync puts the text on disk before the rename makes it
    // the current copy.
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    // Taken before close, which may overwrite errno.
    const std::string err = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        log::Warn("[hostnet] Failed to write backup file {}: {}", path, ok ? std::strerror(errno) : err);
        ::unlink(tmp.c_str());
    }
}

}  // namespace tavro::net
