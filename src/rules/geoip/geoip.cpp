/*
 * Finds the country code of an IP address in a memory-mapped MaxMind database, fetching the file
 * when it is absent. The first lookup runs through EnsureInitialized into loadDB, which calls
 * downloadDB if needed and then swaps the opened database into the shared state. Lookups hold that
 * state's lock shared and the swap holds it exclusively, so a database is not closed while a
 * lookup reads from it.
 */
#include "rules/geoip/geoip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "rules/address.hpp"
#include "rules/environment.hpp"
#include "rules/gzip.hpp"
#include "rules/http_get.hpp"

namespace fs = std::filesystem;

namespace tavro::geoip {
namespace {

// The flag is set only after MMDB_open succeeded, so destroying a Db whose open failed does not
// call MMDB_close on it.
struct Db {
    MMDB_s mmdb{};
    bool open = false;
    ~Db() {
        if (open) MMDB_close(&mmdb);
    }
};

// Lock order is initMu, then mu: EnsureInitialized holds initMu while loadDB takes mu, and
// ResetForTest nests them the same way.
struct State {
    std::mutex initMu;
    bool initialized = false;
    std::shared_mutex mu;
    std::unique_ptr<Db> db;
};

State& state() {
    static State s;
    return s;
}

Result<std::unique_ptr<Db>> openDb(const std::string& path) {
    auto db = std::make_unique<Db>();
    int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
    if (rc != MMDB_SUCCESS) {
        std::string why = MMDB_strerror(rc);
        // The library's text for an I/O error does not name the cause, so the system's errno text
        // is added.
        if (rc == MMDB_IO_ERROR) why += std::string(": ") + std::strerror(errno);
        return fail(why);  // MMDB_open cleans up after itself on failure
    }
    db->open = true;
    return db;
}

// Removes the temporary file on every way out unless it was renamed into place.
struct TempFile {
    std::string path;
    int fd = -1;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

std::string DatabasePath() {
    return (fs::path(rules::CurrentEnvironment().storageDir()) / std::string(kDatabaseFile)).string();
}

void EnsureInitialized(std::stop_token stop) {
    auto& s = state();
    // Held for the whole load, download included, so concurrent first lookups wait here instead of
    // finding no database.
    std::lock_guard lock(s.initMu);
    if (s.initialized) return;
    // Set before the attempt: a failed load is not repeated by later lookups, which would
    // otherwise each start a new download.
    s.initialized = true;
    if (auto r = loadDB(std::move(stop)); !r) log::Error("GeoIP: 初始化失败: {}", r.error().message);
}

Result<void> loadDB(std::stop_token stop) {
    std::string path = DatabasePath();
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    // A check that itself fails, say for lack of permission, leaves ec set and starts no download;
    // openDb then reports the problem.
    if (!exists && !ec) {
        log::Debug("GeoIP: 数据库文件不存在，开始下载");
        if (auto d = downloadDB(path, std::move(stop)); !d) return failf("下载数据库失败: {}", d.error().message);
    }
    auto db = openDb(path);
    if (!db) return failf("打开数据库失败: {}", db.error().message);
    std::unique_ptr<Db> old;
    {
        // Getting the exclusive lock waits for running lookups to end, so none still uses the old
        // mapping when it is closed below.
        std::unique_lock lock(state().mu);
        old = std::move(state().db);
        state().db = std::move(*db);
    }
    old.reset();  // closed outside the lock
    log::Info("GeoIP: 数据库加载完成");
    return {};
}

Result<void> downloadDB(const std::string& path, std::stop_token stop) {
    std::string url = settings::Get(settings::kGeoipUrl);
    log::Debug("GeoIP: 开始下载数据库从 {}", url);
    fs::path dir = fs::path(path).parent_path();
    if (dir.empty()) dir = ".";

    TempFile tmp;
    // The sink can only answer true or false, so the real reason for stopping is kept here and is
    // reported ahead of HttpGet's own result.
    std::optional<Error> streamError;
    bool dirReady = false;
    rules::GunzipStream gunzip;
    rules::HttpGetOptions opts;
    opts.total = std::chrono::seconds(300);
    opts.acceptStatus = [](long status) { return status == 200; };
    opts.stop = std::move(stop);
    // The directory and the temporary file are made once the answer is known to be good.
    auto prepare = [&]() -> bool {
        if (dirReady) return true;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            streamError = Error(fmt::format("创建目录失败: {}", ec.message()));
            return false;
        }
        ::chmod(dir.c_str(), 0700);
        // The temporary file lies in the target's directory so that the later rename stays within
        // one filesystem. mkostemp overwrites the X's in place, so templ then holds the real name.
        std::string templ = (dir / "geoip-tmp-XXXXXX").string();
        int fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) {
            streamError = Error(fmt::format("创建临时文件失败: {}", std::strerror(errno)));
            return false;
        }
        tmp.path = templ;
        tmp.fd = fd;
        dirReady = true;
        return true;
    };
    auto status = rules::HttpGet(url, opts, [&](std::string_view chunk) {
        if (!prepare()) return false;
        auto fed = gunzip.Feed(chunk, [&](std::string_view piece) {
            // write may accept only part of a piece: if 40000 of 65536 bytes go out, the next
            // round starts with the remaining 25536. An interrupted call is simply repeated.
            while (!piece.empty()) {
                ssize_t n = ::write(tmp.fd, piece.data(), piece.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                piece.remove_prefix(std::size_t(n));
            }
            return true;
        });
        if (!fed) {
            // Picks one of two error texts. A bad first byte leaves SawHeader false, and zlib's
            // own complaint contains "incorrect header"; both count as a failure to start. Once a
            // member has finished, bad data after it counts as a write failure instead.
            bool header = !gunzip.SawHeader() || fed.error().message.find("invalid header") != std::string::npos ||
                          fed.error().message.find("incorrect header") != std::string::npos;
            streamError = Error(header && !gunzip.Finished()
                                    ? fmt::format("创建gzip解压器失败: {}", fed.error().message)
                                    : fmt::format("写入数据失败: {}", fed.error().message));
            return false;
        }
        return true;
    });
    if (streamError) return std::unexpected(*streamError);
    if (!status) return failf("HTTP请求失败: {}", status.error().message);
    if (*status != 200) return failf("HTTP状态码错误: {}", *status);
    // An empty body may never have reached the sink. Preparing here lets a directory problem be
    // reported first; the missing header is then reported as EOF.
    if (!prepare()) return std::unexpected(*streamError);
    if (!gunzip.SawHeader()) return fail("创建gzip解压器失败: EOF");
    if (!gunzip.Finished()) return fail("写入数据失败: unexpected EOF");
    if (::fsync(tmp.fd) != 0 || ::close(tmp.fd) != 0) {
        tmp.fd = -1;
        return failf("写入数据失败: {}", std::strerror(errno));
    }
    // Tells TempFile that there is no descriptor left to close, while its path still marks the
    // file for removal.
    tmp.fd = -1;
    // Opened only as a test and closed again at the end of this statement. If the file is not a
    // valid database, TempFile deletes it and a file already at the target stays.
    if (auto db = openDb(tmp.path); !db) return failf("数据库文件无效: {}", db.error().message);
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) return failf("重命名文件失败: {}", std::strerror(errno));
    tmp.path.clear();
    log::Info("GeoIP: 数据库下载完成");
    return {};
}

std::string Country(std::string_view ipText) {
    EnsureInitialized();
    auto& s = state();
    // Held until return, because the lookup result and the string it leads to point into the
    // mapped file.
    std::shared_lock lock(s.mu);
    if (!s.db) {
        log::Debug("GeoIP: 数据库未初始化");
        return {};
    }
    auto ip = rules::ParseIp(ipText);
    if (!ip) {
        log::Debug("GeoIP: 无效的IP地址 {:?}: {}", ipText, "ParseAddr: unable to parse IP");
        return {};
    }
    sockaddr_storage ss{};
    if (ip->v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, ip->bytes.data(), 4);
    }
    int err = 0;
    MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&s.db->mmdb, reinterpret_cast<sockaddr*>(&ss), &err);
    if (err != MMDB_SUCCESS) {
        log::Debug("GeoIP: 查询失败: {}", MMDB_strerror(err));
        return {};
    }
    std::string code;
    if (res.found_entry) {
        MMDB_entry_data_s data{};
        int rc = MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr);
        // A record without this path is not a failure; it falls through to the empty-code case
        // below.
        if (rc != MMDB_SUCCESS && rc != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
            log::Debug("GeoIP: 查询失败: {}", MMDB_strerror(rc));
            return {};
        }
        if (rc == MMDB_SUCCESS && data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING) {
            // The text in the mapping has no terminating null, so it is copied by its length.
            code.assign(data.utf8_string, data.data_size);
        }
    }
    if (code.empty()) {
        log::Debug("GeoIP: IP {:?} 未找到国家代码", ipText);
        return {};
    }
    log::Debug("GeoIP: IP {:?} -> {}", ipText, code);
    return code;
}

void ResetForTest() {
    auto& s = state();
    std::lock_guard lock(s.initMu);
    // Declared after the outer lock and so destroyed before it is released: the old database is
    // closed with mu free, yet before another initialisation can begin.
    std::unique_ptr<Db> old;
    {
        std::unique_lock l(s.mu);
        old = std::move(s.db);
    }
    s.initialized = false;
}

}  // namespace tavro::geoip
