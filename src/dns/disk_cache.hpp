// Answers of PROXY names kept on disk, so lookups through the tunnel are rarely needed again
// after a restart, and a name can still be answered for a day after its expiry when the
// upstream cannot be reached.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavro::dns {

struct DiskCacheEntry {
    std::string Domain;  // as asked, without the trailing dot
    std::uint16_t Type = 0;
    std::vector<std::string> Answers;
    std::uint32_t TTL = 0;
    std::int64_t ExpireAt = 0;   // Unix seconds
    std::int64_t CreatedAt = 0;  // Unix seconds
    bool IsProxy = false;
};

class DiskCache {
  public:
    // How long past its expiry an entry is still loaded and served when nothing fresher is.
    static constexpr std::int64_t kStaleGrace = 86400;
    static constexpr int kFileVersion = 1;

    // An empty cache filled from `path`; a file that cannot be read or decoded leaves it empty
    // (the next save overwrites it).
    explicit DiskCache(std::string path);

    void Set(const DiskCacheEntry& entry);
    // The entry while it has not expired.
    std::optional<DiskCacheEntry> Get(std::string_view domain, std::uint16_t qtype) const;
    // The entry while it has not expired or expired at most a day ago.
    std::optional<DiskCacheEntry> GetStale(std::string_view domain, std::uint16_t qtype) const;
    // Writes the PROXY entries to a temporary file beside the path and renames it over the
    // path, so the file is always one whole version.
    Result<void> Save() const;
    Result<void> Load();
    void Clear();
    std::size_t Size() const;

    const std::string& Path() const { return path_; }
    static std::string Key(std::string_view domain, std::uint16_t qtype);

  private:
    std::string path_;
    mutable std::shared_mutex mu_;
    std::map<std::string, DiskCacheEntry> entries_;
};

// The file's text and back. Encoding writes the PROXY entries only. Decoding keeps what a load
// keeps at `now`: entries unexpired or expired at most a day, and not created after `now`.
Result<std::string> EncodeDiskCacheFile(const std::map<std::string, DiskCacheEntry>& entries,
                                        std::int64_t now);
Result<std::map<std::string, DiskCacheEntry>> DecodeDiskCacheFile(std::string_view text,
                                                                  std::int64_t now);

// The wall clock in Unix seconds, as entries count expiry and creation.
std::int64_t UnixNow();

// "2025-12-17T09:15:02+08:00", or "...Z" in UTC: the file's "updated_at".
std::string FormatRfc3339(std::int64_t unixSeconds);

}  // namespace tavro::dns
