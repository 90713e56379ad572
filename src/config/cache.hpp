// Read-through cache with stale fallback over the store, used by the backend API pipeline: a
// fresh entry answers without a fetch; a failed fetch falls back to an expired entry; a good
// fetch is written back in the background so the caller never waits for the disk.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config/codec.hpp"
#include "config/store.hpp"
#include "core/log.hpp"

namespace tavro::config {

using Clock = std::chrono::system_clock;

template <class T>
struct CacheData {
    Clock::time_point ExpiredAt;
    std::optional<T> Data;

    // Expiry needs the clock strictly past ExpiredAt: an entry is still good at that instant.
    bool IsExpired(Clock::time_point now = Clock::now()) const { return now > ExpiredAt; }
};

template <class T>
struct ValueCodec<CacheData<T>> {
    static std::string Encode(const CacheData<T>& c) {
        return "{\"expired_at\":" + EncodeValue(c.ExpiredAt) + ",\"data\":" + EncodeValue(c.Data) +
               "}";
    }
    static Result<CacheData<T>> Decode(const json& j) {
        CacheData<T> c;
        if (j.is_null()) return c;
        if (!j.is_object()) return std::unexpected(detail::typeMismatch(j, "CacheData"));
        if (auto it = j.find("expired_at"); it != j.end() && !it->is_null()) {
            auto t = ValueCodec<Clock::time_point>::Decode(*it);
            if (!t) return std::unexpected(t.error());
            c.ExpiredAt = *t;
        }
        if (auto it = j.find("data"); it != j.end()) {
            auto d = ValueCodec<std::optional<T>>::Decode(*it);
            if (!d) return std::unexpected(d.error());
            c.Data = std::move(*d);
        }
        return c;
    }
};

namespace detail {
// Runs `job` on the blocking pool, counted so WaitForCacheWrites can wait for it.
void startCacheWrite(std::function<void()> job);
}  // namespace detail

// Blocks until every background write-back started so far has finished (shutdown, tests).
void WaitForCacheWrites();

template <class T>
Result<> CacheSet(const std::string& key, const T& payload, long long ttlSeconds) {
    CacheData<T> c{Clock::now() + std::chrono::seconds(ttlSeconds), payload};
    return DataSet(key, c);
}

// `fetch` returns the payload (absent for "nothing to cache") or an error.
template <class T>
Result<std::optional<T>> CacheWithFallback(
    const std::string& key, long long ttlSeconds,
    const std::function<Result<std::optional<T>>()>& fetch) {
    std::optional<CacheData<T>> entry;
    if (auto got = DataGet<CacheData<T>>(key)) {
        entry = std::move(*got);
    } else {
        log::Warn("[cache] 缓存获取失败: {}", got.error());
    }
    if (entry && !entry->IsExpired()) {
        log::Debug("[cache] 缓存命中: {}", key);
        return entry->Data;
    }
    log::Debug("[cache] 缓存未命中，执行数据获取: {}", key);
    auto fetched = fetch();
    if (fetched) {
        if (fetched->has_value()) {
            detail::startCacheWrite([key, payload = **fetched, ttlSeconds] {
                if (auto r = CacheSet(key, payload, ttlSeconds); !r) {
                    log::Warn("[cache] 异步缓存写入失败: {}, 错误: {}", key, r.error());
                } else {
                    log::Debug("[cache] 数据已异步缓存: {}, TTL: {}", key, ttlSeconds);
                }
            });
        }
        return fetched;
    }
    if (entry && entry->Data.has_value()) {
        log::Warn("[cache] 数据获取失败，返回过期缓存数据: {}, 错误: {}", key, fetched.error());
        return entry->Data;
    }
    return failf("数据获取失败且无缓存数据: {}", fetched.error());
}

}  // namespace tavro::config
