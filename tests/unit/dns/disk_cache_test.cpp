// The on-disk cache of PROXY answers: its file byte for byte, what a load keeps from a file that
// is stale, damaged or from elsewhere, the stale grace, and failed saves that leave no temporary
// file behind.
#include "dns/disk_cache.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace tavro::dns {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

std::int64_t now() { return UnixNow(); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string entryJson(std::string_view domain, std::int64_t expireAt, std::int64_t createdAt,
                      std::string_view ttl = "3600") {
    return fmt::format(R"({{"domain":"{}","type":1,"answers":["10.0.0.1"],"ttl":{},)"
                       R"("expire_at":{},"created_at":{},"is_proxy":true}})",
                       domain, ttl, expireAt, createdAt);
}

TEST(DiskCache, SavedFileHasTheFixedFormatAndOnlyProxyEntries) {
    TempDir dir;
    auto path = dir.path() / "nested" / "cache" / "dns_cache.json";
    DiskCache cache(path.string());
    cache.Set({"A.Example", 1, {"10.0.0.1", "10.0.0.2"}, 3600, 4102444800, 1700000000, true});
    cache.Set({"b.example", 28, {"fd00::1"}, 86400, 4102444801, 1700000001, true});
    cache.Set({"direct.example", 1, {"10.9.9.9"}, 3600, 4102444800, 1700000000, false});
    ASSERT_TRUE(cache.Save());

    std::string text = ReadFile(path);
    std::smatch m;
    std::regex stamp(R"re("updated_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")re");
    ASSERT_TRUE(std::regex_search(text, m, stamp)) << text;
    text.replace(m.position(1), m.length(1), "STAMP");
    EXPECT_EQ(text, R"({
  "version": 1,
  "updated_at": "STAMP",
  "entries": {
    "a.example:1": {
      "domain": "A.Example",
      "type": 1,
      "answers": [
        "10.0.0.1",
        "10.0.0.2"
      ],
      "ttl": 3600,
      "expire_at": 4102444800,
      "created_at": 1700000000,
      "is_proxy": true
    },
    "b.example:28": {
      "domain": "b.example",
      "type": 28,
      "answers": [
        "fd00::1"
      ],
      "ttl": 86400,
      "expire_at": 4102444801,
      "created_at": 1700000001,
      "is_proxy": true
    }
  }
})");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    DiskCache again(path.string());
    EXPECT_EQ(again.Size(), 2u);
    auto e = again.Get("a.example", 1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Domain, "A.Example");
    EXPECT_EQ(e->Answers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST(DiskCache, UTCStampsEndInZAndOffsetsAreNumeric) {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(FormatRfc3339(1700000000), "2023-11-14T22:13:20Z");
    {
        test::ScopedEnv east("TZ", "Asia/Shanghai");
        tzset();
        EXPECT_EQ(FormatRfc3339(1700000000), "2023-11-15T06:13:20+08:00");
    }
    tzset();
}

TEST(DiskCache, LoadKeepsOnlyWhatIsSoundAndWithinTheGrace) {
    const auto t = now();
    const std::string valid = fmt::format(
        R"({{"version":1,"updated_at":"x","entries":{{"fresh.example:1":{},"stale.example:1":{},)"
        R"("old.example:1":{},"future.example:1":{}}}}})",
        entryJson("fresh.example", t + 600, t - 3000), entryJson("stale.example", t - 7200, t - 10800),
        entryJson("old.example", t - 25 * 3600, t - 26 * 3600),
        entryJson("future.example", t + 90000, t + 3600));
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> kept;
    } cases[] = {
        // Expired up to a day is kept for the stale layer; longer is dropped; an entry created
        // after now came from a clock that has since gone back.
        {"mixed ages", valid, {"fresh.example", "stale.example"}},
        {"truncated", valid.substr(0, valid.size() / 2), {}},
        {"not JSON", "\x01\x02garbage", {}},
        {"empty file", "", {}},
        {"a later format", R"({"version":2,"entries":{"fresh.example:1":)" +
                               entryJson("fresh.example", t + 600, t) + "}}",
         {}},
        {"a field of the wrong type", R"({"version":1,"entries":{"fresh.example:1":)" +
                                          entryJson("fresh.example", t + 600, t, "\"3600\"") +
                                          "}}",
         {}},
        {"entries not an object", R"({"version":1,"entries":[1,2]})", {}},
        {"no entries", R"({"version":1})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = dir.path() / "dns_cache.json";
        write(path, c.text);
        DiskCache cache(path.string());
        EXPECT_EQ(cache.Size(), c.kept.size());
        for (const auto& d : c.kept) EXPECT_TRUE(cache.GetStale(d, 1)) << d;

        // Whatever was there is replaced by a sound file at the next save.
        cache.Set({"new.example", 1, {"10.0.0.9"}, 3600, t + 3600, t, true});
        ASSERT_TRUE(cache.Save());
        DiskCache reread(path.string());
        EXPECT_EQ(reread.Size(), c.kept.size() + 1);
        EXPECT_TRUE(reread.Get("NEW.example", 1));
    }
}

TEST(DiskCache, StaleEntriesAreServedForADayPastExpiry) {
    TempDir dir;
    DiskCache cache((dir.path() / "c.json").string());
    const auto t = now();
    cache.Set({"fresh.example", 1, {"10.0.0.1"}, 3600, t + 60, t, true});
    cache.Set({"two-hours.example", 1, {"10.0.0.2"}, 3600, t - 7200, t - 10800, true});
    cache.Set({"day-less-a-minute.example", 1, {"10.0.0.3"}, 3600, t - 86340, t - 90000, true});
    cache.Set({"25-hours.example", 1, {"10.0.0.4"}, 3600, t - 90000, t - 93600, true});
    struct Case {
        const char* name;
        bool get, stale;
    } cases[] = {
        {"fresh.example", true, true},
        {"FRESH.example", true, true},
        {"two-hours.example", false, true},
        {"day-less-a-minute.example", false, true},
        {"25-hours.example", false, false},
        {"missing.example", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cache.Get(c.name, 1).has_value(), c.get);
        EXPECT_EQ(cache.GetStale(c.name, 1).has_value(), c.stale);
        EXPECT_FALSE(cache.Get(c.name, 28));  // the type is part of the key
    }
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(DiskCache, AFailedSaveSaysWhichStepAndLeavesNoTemporary) {
    struct Case {
        const char* what;
        // Makes the save fail; returns the cache path.
        std::function<fs::path(const fs::path&)> arrange;
        const char* error;
    } cases[] = {
        {"the path is a directory that cannot be replaced",
         [](const fs::path& d) {
             fs::create_directories(d / "cache.json" / "inside");
             return d / "cache.json";
         },
         "rename failed: "},
        {"the parent is a file",
         [](const fs::path& d) {
             write(d / "parent", "x");
             return d / "parent" / "cache.json";
         },
         "mkdir failed: "},
        {"the temporary cannot be created",
         [](const fs::path& d) {
             fs::create_directories(d / "cache.json.tmp" / "inside");
             return d / "cache.json";
         },
         "write failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = c.arrange(dir.path());
        DiskCache cache(path.string());
        cache.Set({"a.example", 1, {"10.0.0.1"}, 3600, now() + 3600, now(), true});
        auto r = cache.Save();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        if (std::string(c.error) != "write failed: ") {
            EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
        }
    }
}

}  // namespace
}  // namespace tavro::dns
