// The persistent key-value store: one SQLite file, `storage.db` (mode 0600) in GetDir(), whose
// single bucket "tavro" is one table of raw key bytes to JSON value bytes. Every operation runs
// exactly one transaction; in-process callers are serialised by one lock, other processes by
// SQLite's file lock with a 5 s wait. A damaged file is deleted and recreated empty; a busy one
// is reported, never deleted.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/codec.hpp"
#include "core/error.hpp"

struct sqlite3;

namespace tavro::config {

inline constexpr std::string_view kBucket = "tavro";
inline constexpr std::string_view kStoreFile = "storage.db";

// Access to the store inside one transaction (see View and Update).
class Txn {
public:
    // The stored bytes; "key not found: <key>" when absent.
    Result<std::string> GetRaw(std::string_view key);
    Result<> PutRaw(std::string_view key, std::string_view bytes);
    Result<> Delete(std::string_view key);
    // Deletes the bucket with all its keys and creates it again empty.
    Result<> ClearBucket();

    template <class T>
    Result<T> Get(std::string_view key) {
        auto raw = GetRaw(key);
        if (!raw) return std::unexpected(raw.error());
        auto v = DecodeValue<T>(*raw);
        if (!v) return failWrap("unmarshal failed", v.error());
        return v;
    }
    template <class T>
    Result<> Put(std::string_view key, const T& value) {
        return PutRaw(key, EncodeValue(value));
    }

    explicit Txn(sqlite3* db) : db_(db) {}

private:
    sqlite3* db_;
};

using TxnFunc = std::function<Result<>(Txn&)>;

// Runs `fn` in one read transaction.
Result<> View(const TxnFunc& fn);
// Runs `fn` in one write transaction: committed when `fn` succeeds, rolled back (and its error
// returned unchanged) when it fails. Read-modify-write sequences go through here so that
// concurrent changes are never lost.
Result<> Update(const TxnFunc& fn);

Result<std::string> DataGetRaw(std::string_view key);
Result<> DataSetRaw(std::string_view key, std::string_view bytes);

// Reads and decodes one value. Errors: the open error unchanged, "bucket not found",
// "key not found: <key>", "unmarshal failed: <cause>".
template <class T>
Result<T> DataGet(std::string_view key) {
    auto raw = DataGetRaw(key);  // bytes copied out of the transaction before decoding
    if (!raw) return std::unexpected(raw.error());
    auto v = DecodeValue<T>(*raw);
    if (!v) return failWrap("unmarshal failed", v.error());
    return v;
}

// Encodes first (nothing is written when that fails), then replaces the value under the key.
template <class T>
Result<> DataSet(std::string_view key, const T& value) {
    return DataSetRaw(key, EncodeValue(value));
}

// Deleting an absent key is not an error.
Result<> DataDelete(std::string_view key);

// Keys a logout must keep: the host-network backups that restore DNS and routes after the VPN.
inline const std::vector<std::string> kLogoutKeptKeys = {"dns_backup_darwin",
                                                         "default_gateway_backup_darwin"};

// Empties the bucket in one transaction, keeping only the keys named in `keep` (so a logout can
// keep the host-network backups that restore DNS and routes).
Result<> DataClear(const std::vector<std::string>& keep = {});

// The path of the store file (for tools and tests).
std::string StorePath();

// How long an operation waits for another process's lock (5 s unless a test shortens it).
void SetBusyTimeoutForTesting(int milliseconds);

}  // namespace tavro::config
