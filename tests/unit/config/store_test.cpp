/*
 * Checks the key-value store on its SQLite file, the encodings for text, bytes and times, and the
 * read-through cache on top. Tests write through the typed calls and compare raw bytes, or plant
 * odd values, damage or a lock and watch how the typed calls answer. Damage and contention must be
 * told apart: a damaged file is replaced by an empty store, while a locked one is kept and the
 * call fails. Cache entries are written in the background after a fetch, so tests wait for those
 * writes before reading the store.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/cache.hpp"
#include "config/codec.hpp"
#include "config/store.hpp"
#include "unit/config/temp_store.hpp"

namespace tavro::config {
namespace {

using testing::TempStoreTest;
using namespace std::chrono;

class StoreTest : public TempStoreTest {};

TEST_F(StoreTest, CreatesDirectoryAndPrivateFile) {
    // The write comes first so that the directory and the file exist when they are examined.
    ASSERT_TRUE(DataSet("k", std::string("v")));
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);  // 0755 less any umask bits
    ASSERT_EQ(::stat(dbFile().c_str(), &st), 0);
    // Compared without a mask, unlike the directory: only the owner may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ValuesAreStoredAsExactJsonBytes) {
    ASSERT_TRUE(DataSet("text", std::string("abc")));
    EXPECT_EQ(*DataGetRaw("text"), "\"abc\"");
    EXPECT_EQ(*DataGet<std::string>("text"), "abc");

    // Bytes are stored as Base64 text. The first three bytes give "aGkh", and the single byte 0xff
    // left over gives "/w" plus two padding signs.
    ASSERT_TRUE(DataSet("bytes", Bytes{'h', 'i', '!', 0xff}));
    EXPECT_EQ(*DataGetRaw("bytes"), "\"aGkh/w==\"");
    EXPECT_EQ(*DataGet<Bytes>("bytes"), (Bytes{'h', 'i', '!', 0xff}));

    // 2024-02-29T12:34:56.1234 UTC
    sys_time<nanoseconds> t = sys_days{2024y / 2 / 29} + 12h + 34min + 56s + 123400us;
    // 123400 microseconds are 0.1234 seconds; trailing zeros of the fraction are not written.
    ASSERT_TRUE(DataSet("time", t));
    EXPECT_EQ(*DataGetRaw("time"), "\"2024-02-29T12:34:56.1234Z\"");
    EXPECT_EQ(*DataGet<sys_time<nanoseconds>>("time"), t);

    std::optional<std::string> none;
    // An empty optional is stored as null, so the key exists, which is not the same as a missing
    // key.
    ASSERT_TRUE(DataSet("ptr", none));
    EXPECT_EQ(*DataGetRaw("ptr"), "null");

    // Text that needs escaping and non-ASCII text round-trip byte for byte.
    std::string odd = "引号\"\\\n\t";
    ASSERT_TRUE(DataSet("odd", odd));
    EXPECT_EQ(*DataGet<std::string>("odd"), odd);
}

TEST_F(StoreTest, TimesFollowRfc3339Nano) {
    struct Case {
        // Nanoseconds count forward even before 1970: {-1, 999999999} is one nanosecond before the
        // epoch. A zero fraction is left out, half a second becomes ".5", and one nanosecond needs
        // all nine digits.
        WallTime t;
        const char* text;
    } cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{kZeroTimeUnixSeconds, 0}, "0001-01-01T00:00:00Z"},
        {{1700000000, 500000000}, "2023-11-14T22:13:20.5Z"},
        {{1700000000, 1}, "2023-11-14T22:13:20.000000001Z"},
        {{-1, 999999999}, "1969-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
        auto back = ParseRFC3339(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->unixSeconds, c.t.unixSeconds) << c.text;
        EXPECT_EQ(back->nanos, c.t.nanos) << c.text;
    }
    // Offsets written by other writers are honoured.
    auto east = ParseRFC3339("2023-11-15T06:13:20.5+08:00");
    ASSERT_TRUE(east);
    // 06:13:20 at +08:00 is 22:13:20 UTC on the day before, the same instant as in the table
    // above.
    EXPECT_EQ(east->unixSeconds, 1700000000);
    // In order: a space instead of "T", 29 February in a year that is not a leap year, no zone, a
    // point without digits, and text after the zone.
    for (const char* bad : {"2023-11-14 22:13:20Z", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20",
                            "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"}) {
        EXPECT_FALSE(ParseRFC3339(bad)) << bad;
    }
}

TEST_F(StoreTest, Base64RoundTripsEveryLength) {
    Bytes data;
    // Lengths 0 to 19 cover the empty input and each of the three padding cases. The buffer grows
    // after the check, so the first pass encodes nothing.
    for (int n = 0; n < 20; ++n) {
        auto back = DecodeBase64(EncodeBase64(data));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, data);
        data.push_back(static_cast<std::uint8_t>(n * 37));
    }
    EXPECT_EQ(EncodeBase64(Bytes{'a', 'b', 'c', 'd'}), "YWJjZA==");
    // Seven characters do not make whole groups of four, and in the next line padding appears
    // before the last group.
    EXPECT_FALSE(DecodeBase64("YWJjZA="));
    EXPECT_FALSE(DecodeBase64("YW=jZA=="));
}

TEST_F(StoreTest, MissingKeyAndUndecodableValue) {
    auto missing = DataGet<std::string>("never-written");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "key not found: never-written");

    // The number is valid JSON but not a string, so only the typed read fails; the raw value can
    // still be fetched.
    ASSERT_TRUE(DataSetRaw("num", "42"));
    auto wrong = DataGet<std::string>("num");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message.starts_with("unmarshal failed: ")) << wrong.error().message;
    EXPECT_EQ(*DataGetRaw("num"), "42");  // left untouched

    EXPECT_TRUE(DataDelete("never-written"));  // absent key is not an error
    EXPECT_FALSE(DataSet("", std::string("x")));
}

TEST_F(StoreTest, ClearEmptiesBucketButKeepsNamedKeys) {
    for (const char* k : {"tunnel-config", "local_tunnels", "auth_token", "rule_cache_global",
                          "dns_backup_darwin", "default_gateway_backup_darwin"}) {
        // Each key holds its own name, so a value that ended up under another key would show.
        ASSERT_TRUE(DataSet(k, std::string(k)));
    }
    // A copy of the list used at logout, which must contain both backup keys for them to survive.
    // The extra name shows that a kept key which does not exist is no error.
    auto keep = kLogoutKeptKeys;
    keep.push_back("not-there");
    ASSERT_TRUE(DataClear(keep));
    for (const char* k : {"tunnel-config", "local_tunnels", "auth_token", "rule_cache_global"}) {
        EXPECT_FALSE(DataGetRaw(k)) << k;
    }
    EXPECT_EQ(*DataGet<std::string>("dns_backup_darwin"), "dns_backup_darwin");
    EXPECT_EQ(*DataGet<std::string>("default_gateway_backup_darwin"),
              "default_gateway_backup_darwin");

    ASSERT_TRUE(DataClear());
    EXPECT_FALSE(DataGetRaw("dns_backup_darwin"));
    EXPECT_TRUE(DataSet("after", std::string("x")));  // the bucket is there again
}

TEST_F(StoreTest, DamagedFileIsReplacedByEmptyStore) {
    ASSERT_TRUE(DataSet("k", std::string("v")));
    std::string good = readFile(dbFile());
    // The SQLite header is 100 bytes long, so this makes sure that the 50-byte cut below ends
    // inside it.
    ASSERT_GT(good.size(), 100u);

    // The last sample starts with the correct 16-byte signature and is broken only after it, so
    // checking the signature alone would not detect it.
    const std::string damages[] = {
        std::string(4096, 'x'),       // garbage
        good.substr(0, 50),           // header cut short
        "SQLite format 3" + std::string(1, '\0') + std::string(200, '\x7f'),  // broken header
    };
    for (const auto& bytes : damages) {
        writeFile(dbFile(), bytes);
        auto got = DataGet<std::string>("k");
        ASSERT_FALSE(got);
        // The caller sees the same error as with a new store, not a message from SQLite.
        EXPECT_EQ(got.error().message, "key not found: k");
        EXPECT_TRUE(DataSet("k2", std::string("fresh")));
        EXPECT_EQ(*DataGet<std::string>("k2"), "fresh");
        // Puts the key back, so in the next pass a missing key again proves that the store was
        // replaced.
        ASSERT_TRUE(DataSet("k", std::string("v")));
    }
}

TEST_F(StoreTest, BusyFileIsNotDamage) {
    ASSERT_TRUE(DataSet("k", std::string("kept")));
    // Keeps the two calls that are expected to fail from waiting long for the lock.
    config::SetBusyTimeoutForTesting(200);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &other), SQLITE_OK);
    // An exclusive transaction on a second connection, so that the read is refused as well as the
    // write.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto got = DataGet<std::string>("k");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("locked"), std::string::npos) << got.error().message;
    EXPECT_FALSE(DataSet("k", std::string("lost")));

    // The lock has to be released before the final read, which would otherwise fail for the same
    // reason.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(*DataGet<std::string>("k"), "kept");  // nothing was deleted
}

TEST_F(StoreTest, WaitsForShortLockInsteadOfFailing) {
    ASSERT_TRUE(DataSet("k", std::string("v")));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The lock goes away after 150 ms, while the write below is already waiting or about to start.
    // That write must wait for it and then succeed.
    std::thread release([&] {
        std::this_thread::sleep_for(150ms);
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_TRUE(DataSet("k", std::string("w")));
    // The thread still uses the second connection, so it must finish before that connection is
    // closed.
    release.join();
    sqlite3_close(other);
    EXPECT_EQ(*DataGet<std::string>("k"), "w");
}

TEST_F(StoreTest, UpdateRollsBackOnError) {
    ASSERT_TRUE(DataSet("k", std::string("old")));
    // The write succeeds inside the transaction, but returning an error undoes it. Update() hands
    // that error back with its message unchanged.
    auto r = Update([](Txn& tx) -> Result<> {
        if (auto p = tx.Put("k", std::string("new")); !p) return p;
        return fail("changed my mind");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "changed my mind");
    EXPECT_EQ(*DataGet<std::string>("k"), "old");
}

// ---- read-through cache ----

struct Payload {
    std::string text;
    ojson ToJson() const { return ojson{{"text", text}}; }
    static Result<Payload> FromJson(const json& j) {
        // value() throws on anything but an object, so other types are turned away first. An
        // object without "text" decodes to an empty string.
        if (!j.is_object()) return fail("not an object");
        return Payload{j.value("text", "")};
    }
};

using Fetch = std::function<Result<std::optional<Payload>>()>;

TEST_F(StoreTest, CacheHitSkipsFetch) {
    ASSERT_TRUE(CacheSet("api:cache:GET:/x", Payload{"cached"}, 60));
    // Counts the fetches, since a correct result alone would not prove that the fetch was skipped.
    int calls = 0;
    auto r = CacheWithFallback<Payload>("api:cache:GET:/x", 60, Fetch([&] {
                                            ++calls;
                                            return std::optional<Payload>(Payload{"fresh"});
                                        }));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->text, "cached");
    EXPECT_EQ(calls, 0);
}

TEST_F(StoreTest, CacheStoredShape) {
    CacheData<Payload> c{Clock::time_point(seconds(1700000000)), Payload{"p"}};
    ASSERT_TRUE(DataSet("c", c));
    EXPECT_EQ(*DataGetRaw("c"), R"({"expired_at":"2023-11-14T22:13:20Z","data":{"text":"p"}})");
    // Expiry needs the clock strictly past the instant.
    EXPECT_FALSE(c.IsExpired(c.ExpiredAt));
    EXPECT_TRUE(c.IsExpired(c.ExpiredAt + nanoseconds(1)));
}

TEST_F(StoreTest, CacheFallsBackToStaleEntryOnlyWhenFetchFails) {
    // Expired ten seconds ago, so it is no hit: the fetch is tried first and the old entry is used
    // only because the fetch fails.
    CacheData<Payload> stale{Clock::now() - seconds(10), Payload{"stale"}};
    ASSERT_TRUE(DataSet("k", stale));

    auto failing = Fetch([] { return fail("network down"); });
    auto r = CacheWithFallback<Payload>("k", 60, failing);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->text, "stale");

    // With no old entry to fall back on, the fetch error reaches the caller behind a fixed prefix.
    auto none = CacheWithFallback<Payload>("absent", 60, failing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "数据获取失败且无缓存数据: network down");

    // A good fetch wins over the stale entry and is written back in the background.
    auto good = CacheWithFallback<Payload>("k", 60, Fetch([] {
                                               return std::optional<Payload>(Payload{"new"});
                                           }));
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)->text, "new");
    // The write may still be going on when the call returns; without this wait the read could find
    // the stale entry.
    WaitForCacheWrites();
    auto stored = DataGet<CacheData<Payload>>("k");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Data->text, "new");
    EXPECT_FALSE(stored->IsExpired());

    // Success with nothing to cache writes nothing.
    auto empty = CacheWithFallback<Payload>("nothing", 60, Fetch([] {
                                                return std::optional<Payload>();
                                            }));
    ASSERT_TRUE(empty);
    // The outer result is a success and the inner optional is empty, which keeps "nothing found"
    // apart from a failed fetch.
    EXPECT_FALSE(empty->has_value());
    // Waits here too, so that a late write could not slip past the check that nothing was stored.
    WaitForCacheWrites();
    EXPECT_FALSE(DataGetRaw("nothing"));
}

}  // namespace
}  // namespace tavro::config
