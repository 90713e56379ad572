/*
 * Keeps resolved DNS answers in memory and carries those marked IsProxy across restarts in a JSON
 * file. The constructor loads the file, Set changes only the map, and nothing reaches the disk
 * until Save is called. Get serves entries up to their expiry, and GetStale also serves them for
 * kStaleGrace seconds beyond it. The map is guarded by mu_, which Save and Load hold only around
 * work on the map, not during file access. Encoding and decoding are free functions that take the
 * current time as an argument.
 */
#include "dns/disk_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <type_traits>

#include <fmt/ranges.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "dns/answer_cache.hpp"

namespace tavro::dns {
namespace {

namespace fs = std::filesystem;

ojson toJson(const DiskCacheEntry& e) {
    ojson j;
    j["domain"] = e.Domain;
    j["type"] = e.Type;
    j["answers"] = e.Answers;
    j["ttl"] = e.TTL;
    j["expire_at"] = e.ExpireAt;
    j["created_at"] = e.CreatedAt;
    j["is_proxy"] = e.IsProxy;
    return j;
}

// A missing key is the field's empty value; a key of the wrong JSON type throws, which fails the
// whole file. So does a number the field cannot hold: converting a fractional or out-of-range
// number to an integer is undefined, and a damaged file must not decide when an entry expires.
template <class T>
void field(const json& j, const char* key, T& out) {
    auto it = j.find(key);
    // An explicit null is treated like a missing key, so `out` keeps the value the caller gave it.
    if (it == j.end() || it->is_null()) return;
    // bool counts as an integral type in C++, so it is excluded here and read as a JSON boolean
    // below.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        const auto v = IntegerAs<T>(*it);
        if (!v) {
            // A json exception is thrown so that the handler in DecodeDiskCacheFile turns it into
            // an ordinary error result.
            throw json::out_of_range::create(
                406, fmt::format("{} is not an integer of its field's range", key), &*it);
        }
        out = *v;
    } else {
        out = it->get<T>();
    }
}

DiskCacheEntry fromJson(const json& j) {
    // Without this check a bare number or string would pass as an entry with every field empty,
    // because find() on a non-object finds nothing.
    if (!j.is_object()) throw json::type_error::create(302, "entry is not an object", &j);
    DiskCacheEntry e;
    field(j, "domain", e.Domain);
    field(j, "type", e.Type);
    field(j, "answers", e.Answers);
    field(j, "ttl", e.TTL);
    field(j, "expire_at", e.ExpireAt);
    field(j, "created_at", e.CreatedAt);
    field(j, "is_proxy", e.IsProxy);
    return e;
}

Result<void> writeFile(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    // The mode is the file's own, whatever the process's umask.
    ::fchmod(fd, 0644);
    std::size_t off = 0;
    // write() may accept only part of the data, so the loop continues from the offset reached; a
    // call interrupted by a signal is simply repeated.
    while (off < data.size()) {
        auto n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close() may overwrite it.
            int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        off += static_cast<std::size_t>(n);
    }
    // The rename that follows must not publish a file whose data is not yet on disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace

// Wall-clock seconds are used because the stored times must still make sense after a restart,
// which steady-clock values would not.
std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatRfc3339(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    // tm_gmtoff is seconds east of UTC. 19800 gives "+05:30"; -12600 takes the sign '-' and then
    // the absolute value, giving "-03:30"; 0 gives "Z".
    if (off == 0) return std::string(buf) + "Z";
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

Result<std::string> EncodeDiskCacheFile(const std::map<std::string, DiskCacheEntry>& entries,
                                        std::int64_t now) {
    ojson file;
    file["version"] = DiskCache::kFileVersion;
    file["updated_at"] = FormatRfc3339(now);
    ojson out = ojson::object();
    for (const auto& [key, e] : entries) {
        // Entries that are not IsProxy live only in memory and are gone after a restart.
        if (e.IsProxy) out[key] = toJson(e);
    }
    file["entries"] = std::move(out);
    try {
        // The replace handler substitutes invalid UTF-8 in a string, so one odd name does not make
        // the whole dump throw.
        return file.dump(2, ' ', false, ojson::error_handler_t::replace);
    } catch (const std::exception& ex) {
        return failf("marshal failed: {}", ex.what());
    }
}

Result<std::map<std::string, DiskCacheEntry>> DecodeDiskCacheFile(std::string_view text,
                                                                  std::int64_t now) {
    std::map<std::string, DiskCacheEntry> loaded;
    try {
        auto file = json::parse(text);
        if (!file.is_object()) return fail("unmarshal failed: not a JSON object");
        // A file written by a later format may mean something else by the same keys.
        int version = DiskCache::kFileVersion;
        field(file, "version", version);
        if (version != DiskCache::kFileVersion)
            return failf("unmarshal failed: unsupported version {}", version);
        json entries = json::object();
        field(file, "entries", entries);
        if (!entries.is_object()) return fail("unmarshal failed: entries is not an object");
        for (const auto& [key, value] : entries.items()) {
            auto e = fromJson(value);
            // Expired entries are kept while GetStale could still return them. The limits match:
            // an entry expired by exactly kStaleGrace seconds is kept here and served there, and
            // one second more drops it in both places.
            if (e.ExpireAt < now - DiskCache::kStaleGrace) continue;
            // Created after now: written under a clock that has since gone back, so its expiry
            // says nothing about how old the answer is.
            if (e.CreatedAt > now) continue;
            loaded.emplace(key, std::move(e));
        }
    } catch (const json::exception& ex) {
        // One malformed entry rejects the whole file; the entries decoded before it are discarded
        // with `loaded`.
        return failf("unmarshal failed: {}", ex.what());
    }
    return loaded;
}

std::string DiskCache::Key(std::string_view domain, std::uint16_t qtype) {
    return AnswerCache::Key(domain, qtype);
}

DiskCache::DiskCache(std::string path) : path_(std::move(path)) {
    // A failed load is only logged, so the cache starts empty and remains usable.
    if (auto r = Load(); !r) {
        log::Debug("[disk-cache] 加载缓存失败（可能是首次运行）: {}", r.error());
    }
}

void DiskCache::Set(const DiskCacheEntry& entry) {
    {
        std::unique_lock lock(mu_);
        entries_[Key(entry.Domain, entry.Type)] = entry;
    }
    log::Debug("[disk-cache] 设置缓存: {} -> [{}] (TTL: {}, IsProxy: {})", entry.Domain,
               fmt::join(entry.Answers, " "), entry.TTL, entry.IsProxy);
}

std::optional<DiskCacheEntry> DiskCache::Get(std::string_view domain, std::uint16_t qtype) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(Key(domain, qtype));
    // An entry is still valid during the second equal to ExpireAt. An expired one is not erased,
    // since GetStale may need it, so Size counts it too.
    if (it == entries_.end() || it->second.ExpireAt < UnixNow()) return std::nullopt;
    return it->second;
}

std::optional<DiskCacheEntry> DiskCache::GetStale(std::string_view domain,
                                                  std::uint16_t qtype) const {
    std::shared_lock lock(mu_);
    auto key = Key(domain, qtype);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    auto now = UnixNow();
    if (it->second.ExpireAt >= now) return it->second;
    // With ExpireAt 1000 and now 1060, `past` is 60 and the entry is returned if that does not
    // exceed kStaleGrace. The caller gets the original ExpireAt and TTL, so the result itself
    // shows that it is stale.
    auto past = now - it->second.ExpireAt;
    if (past > kStaleGrace) return std::nullopt;
    log::Debug("[disk-cache] 返回过期缓存（宽限期内）: {}, 过期 {}", key,
               FormatDuration(std::chrono::seconds(past)));
    return it->second;
}

Result<void> DiskCache::Save() const {
    // Result needs an initial value to be declared outside the lock's scope; the encoder's result
    // replaces it before it is read.
    Result<std::string> data = fail("unreachable");
    std::size_t count = 0;
    {
        std::shared_lock lock(mu_);
        data = EncodeDiskCacheFile(entries_, UnixNow());
        for (const auto& [key, e] : entries_) count += e.IsProxy ? 1 : 0;
    }
    if (!data) return std::unexpected(data.error());
    std::error_code ec;
    auto parent = fs::path(path_).parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
        // Something that exists but is not a directory is reported as such instead of being passed
        // to create_directories.
        if (fs::exists(parent, ec)) {
            ec = std::make_error_code(std::errc::not_a_directory);
        } else {
            fs::create_directories(parent, ec);
            if (!ec) fs::permissions(parent, fs::perms(0755), ec);
        }
        if (ec) return failf("mkdir failed: {}", ec.message());
    }
    // The temporary file sits beside the target, so the rename stays within one directory and
    // replaces the old file in one step. A reader sees either the old content or the new, and a
    // failed write leaves the old file untouched.
    const std::string tmp = path_ + ".tmp";
    if (auto w = writeFile(tmp, *data); !w) {
        ::unlink(tmp.c_str());
        return failWrap("write failed", w.error());
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return failf("rename failed: {}", std::strerror(err));
    }
    log::Debug("[disk-cache] 保存成功: {} ({} 条 PROXY 记录)", path_, count);
    return {};
}

Result<void> DiskCache::Load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A missing file is the normal first run and counts as success with nothing loaded.
        if (!fs::exists(path_, ec)) return {};
        return failf("read failed: {}", std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read failed: {}", std::strerror(errno));

    auto loaded = DecodeDiskCacheFile(ss.str(), UnixNow());
    if (!loaded) return std::unexpected(loaded.error());
    std::size_t count = loaded->size();
    {
        std::unique_lock lock(mu_);
        // Loaded entries are merged into the map: a key in the file overwrites the one in memory,
        // and other keys stay. The file's keys are used as they stand, not rebuilt from domain and
        // type.
        for (auto& [k, e] : *loaded) entries_[k] = std::move(e);
    }
    log::Info("[disk-cache] 加载成功: {} ({} 条有效记录)", path_, count);
    return {};
}

// Clears memory only. The file keeps its entries until the next Save, so a Load before that brings
// them back.
void DiskCache::Clear() {
    {
        std::unique_lock lock(mu_);
        entries_.clear();
    }
    log::Info("[disk-cache] 缓存已清除");
}

std::size_t DiskCache::Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

}  // namespace tavro::dns
