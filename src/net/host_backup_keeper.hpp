// Keeps the host-network backups in two places: the store (one key per record; survives a
// reboot, like /etc/resolv.conf does) and one file under the run directory (a second copy, for a
// store that cannot be opened). Loading prefers the store and falls back to the file, record by
// record; an unreadable copy is logged and counts as absent.
#pragma once

#include <string>

#include "net/host_backup.hpp"

namespace tavro::net {

inline constexpr std::string_view kHostBackupFile = "hostnet-backup.json";

class HostBackupKeeper {
  public:
    HostBackupKeeper(BackupStore& store, std::string runDir);

    HostBackup Load();
    // Writes both copies of every record present; a record absent from `backup` is deleted.
    // Failures are logged: a backup that could not be kept must not stop the VPN.
    void Save(const HostBackup& backup);

    std::string FilePath() const { return runDir_ + "/" + std::string(kHostBackupFile); }

  private:
    BackupStore& store_;
    const std::string runDir_;
};

}  // namespace tavro::net
