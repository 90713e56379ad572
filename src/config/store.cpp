#include "config/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "config/dir.hpp"
#include "core/log.hpp"

namespace tavro::config {
namespace {

// One lock for the whole process: in-process callers queue here instead of spinning in SQLite's
// busy handler; other processes are held off by the file lock.
std::mutex g_storeMu;

std::atomic<int> g_busyTimeoutMs{5000};
// Keys stay small and non-empty, as the key-value engines this store replaces required.
constexpr size_t kMaxKeySize = 32768;

// An SQLite failure with its primary result code kept for the damage test.
struct DbError {
    Error err;
    int rc = SQLITE_OK;
};

bool isDamage(int rc) {
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

std::string dbPath(const std::string& dir) { return dir + "/" + std::string(kStoreFile); }

Result<> mkdirAll(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            return failf("mkdir {}: {}", cur, std::strerror(errno));
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return failf("mkdir {}: not a directory", path);
    }
    return {};
}

// SQLite creates files with its own default mode; create the file first so it is 0600 from the
// start (SQLite gives its journal the same mode as the database).
Result<> createFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failf("open {}: {}", path, std::strerror(errno));
    ::close(fd);
    return {};
}

class Db {
public:
    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() { close(); }

    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    sqlite3* get() const { return db_; }

    std::optional<DbError> open(const std::string& path) {
        close();
        if (auto r = createFile(path); !r) return DbError{r.error(), SQLITE_CANTOPEN};
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) return lastError(rc);
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, g_busyTimeoutMs.load());
        // Settings: page size for a new file, and a commit is on disk before it is reported.
        // Both statements read the header, so a damaged file shows up here.
        for (const char* sql : {"PRAGMA page_size=4096", "PRAGMA synchronous=FULL",
                                "PRAGMA schema_version"}) {
            if (auto e = exec(sql)) return e;
        }
        return std::nullopt;
    }

    std::optional<DbError> exec(const char* sql) {
        char* msg = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
        if (rc == SQLITE_OK) return std::nullopt;
        DbError e{Error(msg ? msg : sqlite3_errstr(rc)), rc};
        sqlite3_free(msg);
        return e;
    }

    DbError lastError(int rc) const {
        return DbError{Error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)), rc};
    }

private:
    sqlite3* db_ = nullptr;
};

// Removes a damaged store with its journal files so the next open starts empty.
void removeStoreFiles(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        ::unlink((path + suffix).c_str());
    }
}

std::optional<DbError> createBucket(Db& db) {
    return db.exec("CREATE TABLE IF NOT EXISTS \"tavro\" (key BLOB PRIMARY KEY NOT NULL, "
                   "value BLOB NOT NULL) WITHOUT ROWID");
}

// Opens the store, replacing a damaged file once. A lock wait that ran out is returned as it is.
Result<> openDB(Db& db) {
    std::string dir = GetDir();
    if (dir.empty()) return fail("storage directory not initialized");
    if (auto r = mkdirAll(dir); !r) return failWrap("create dir failed", r.error());
    std::string path = dbPath(dir);

    auto e = db.open(path);
    if (e && isDamage(e->rc)) {
        log::Warn("[storage] 存储文件已损坏，删除后重建: {} ({})", path, e->err.message);
        db.close();
        removeStoreFiles(path);
        e = db.open(path);
        if (e) return failWrap("open db failed", e->err);
    }
    if (e) return std::unexpected(e->err);
    if (auto be = createBucket(db)) {
        db.close();
        return failWrap("create bucket failed", be->err);
    }
    return {};
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// Maps a failed prepare on a missing table to the bucket error; keeps other SQLite texts.
Error prepareError(sqlite3* db) {
    std::string msg = sqlite3_errmsg(db);
    if (msg.find("no such table") != std::string::npos) return Error("bucket not found");
    return Error(msg);
}

// The SQLite result code of the last failure inside a transaction, to tell damage apart.
thread_local int t_lastRc = SQLITE_OK;

Result<> check(sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
    t_lastRc = rc;
    return fail(sqlite3_errmsg(db));
}

Result<> runTxn(bool write, const TxnFunc& fn) {
    std::lock_guard lk(g_storeMu);
    for (int attempt = 0;; ++attempt) {
        Db db;
        if (auto r = openDB(db); !r) return r;
        t_lastRc = SQLITE_OK;
        if (auto e = db.exec(write ? "BEGIN IMMEDIATE" : "BEGIN")) {
            if (isDamage(e->rc) && attempt == 0) {
                db.close();
                log::Warn("[storage] 存储文件已损坏，删除后重建: {} ({})", StorePath(),
                          e->err.message);
                removeStoreFiles(StorePath());
                continue;
            }
            return std::unexpected(e->err);
        }
        Txn tx(db.get());
        Result<> r = fn(tx);
        if (r) {
            if (auto e = db.exec("COMMIT")) {
                t_lastRc = e->rc;
                db.exec("ROLLBACK");
                r = std::unexpected(e->err);
            }
        } else {
            db.exec("ROLLBACK");
        }
        // Damage found past the header (a torn data page): the store is rebuilt empty once,
        // exactly as a damaged header would be at open.
        if (!r && isDamage(t_lastRc) && attempt == 0) {
            db.close();
            log::Warn("[storage] 存储文件已损坏，删除后重建: {} ({})", StorePath(),
                      r.error().message);
            removeStoreFiles(StorePath());
            continue;
        }
        return r;
    }
}

}  // namespace

std::string StorePath() { return dbPath(GetDir()); }

void SetBusyTimeoutForTesting(int milliseconds) { g_busyTimeoutMs = milliseconds; }

Result<std::string> Txn::GetRaw(std::string_view key) {
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM \"tavro\" WHERE key = ?1", -1, &st.s,
                           nullptr) != SQLITE_OK) {
        t_lastRc = sqlite3_errcode(db_);
        return std::unexpected(prepareError(db_));
    }
    sqlite3_bind_blob(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return failf("key not found: {}", key);
    if (rc != SQLITE_ROW) {
        auto c = check(db_, rc);
        return std::unexpected(c.error());
    }
    const void* p = sqlite3_column_blob(st.s, 0);
    int n = sqlite3_column_bytes(st.s, 0);
    return std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n));
}

Result<> Txn::PutRaw(std::string_view key, std::string_view bytes) {
    Stmt st;
    if (key.empty()) return fail("key required");
    if (key.size() > kMaxKeySize) return fail("key too large");
    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO \"tavro\" (key, value) VALUES (?1, ?2)",
                           -1, &st.s, nullptr) != SQLITE_OK) {
        t_lastRc = sqlite3_errcode(db_);
        return std::unexpected(prepareError(db_));
    }
    sqlite3_bind_blob(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // A zero-length blob must still be stored as a value, not as NULL.
    sqlite3_bind_blob(st.s, 2, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
    return check(db_, sqlite3_step(st.s));
}

Result<> Txn::Delete(std::string_view key) {
    Stmt st;
    if (sqlite3_prepare_v2(db_, "DELETE FROM \"tavro\" WHERE key = ?1", -1, &st.s, nullptr) !=
        SQLITE_OK) {
        t_lastRc = sqlite3_errcode(db_);
        return std::unexpected(prepareError(db_));
    }
    sqlite3_bind_blob(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    return check(db_, sqlite3_step(st.s));
}

Result<> Txn::ClearBucket() {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_,
                          "DROP TABLE IF EXISTS \"tavro\"; CREATE TABLE \"tavro\" (key BLOB "
                          "PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
                          nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    t_lastRc = rc;
    Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return std::unexpected(e);
}

Result<> View(const TxnFunc& fn) { return runTxn(false, fn); }
Result<> Update(const TxnFunc& fn) { return runTxn(true, fn); }

Result<std::string> DataGetRaw(std::string_view key) {
    std::string out;
    auto r = View([&](Txn& tx) -> Result<> {
        auto v = tx.GetRaw(key);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

Result<> DataSetRaw(std::string_view key, std::string_view bytes) {
    return Update([&](Txn& tx) { return tx.PutRaw(key, bytes); });
}

Result<> DataDelete(std::string_view key) {
    return Update([&](Txn& tx) { return tx.Delete(key); });
}

Result<> DataClear(const std::vector<std::string>& keep) {
    return Update([&](Txn& tx) -> Result<> {
        std::vector<std::pair<std::string, std::string>> kept;
        for (const auto& k : keep) {
            if (auto v = tx.GetRaw(k)) kept.emplace_back(k, std::move(*v));
        }
        if (auto r = tx.ClearBucket(); !r) return r;
        for (const auto& [k, v] : kept) {
            if (auto r = tx.PutRaw(k, v); !r) return r;
        }
        return {};
    });
}

}  // namespace tavro::config
