/*
 * Holds packed DNS answers in a hash map until they expire. Get and CleanupExpired look under the
 * shared lock and take the exclusive lock only to erase, while Set does its work under the
 * exclusive one. Time comes from the supplied clock, or from the steady clock when none is given,
 * so setting the system time does not change an expiry.
 */
#include "dns/answer_cache.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tavro::dns {

AnswerCache::AnswerCache(std::size_t capacity, Clock now) : capacity_(capacity), clock_(std::move(now)) {}

std::chrono::steady_clock::time_point AnswerCache::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// "Example.COM" with type 1 becomes "example.com:1". A trailing dot is kept, so the same name with
// one is a different key.
std::string AnswerCache::Key(std::string_view name, std::uint16_t qtype) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return fmt::format("{}:{}", lower, qtype);
}

std::optional<Bytes> AnswerCache::Get(std::string_view name, std::uint16_t qtype) {
    std::string key = Key(name, qtype);
    auto t = now();
    {
        std::shared_lock lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        // An entry still counts as fresh at the exact instant of its expiry; the erasing checks
        // use the strict opposite.
        if (t <= it->second.expiry) {
            log::Debug("[dns-cache] 缓存命中: {}", key);
            return it->second.data;
        }
    }
    // A shared lock cannot be upgraded, so the entry is looked up again: a Set in between may have
    // renewed it, and then it stays, though this call still reports a miss.
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && t > it->second.expiry) entries_.erase(it);
    return std::nullopt;
}

void AnswerCache::Set(std::string_view name, std::uint16_t qtype, std::span<const std::uint8_t> answer,
                      std::uint32_t ttl) {
    // A TTL of 5 is stored as 60 and one of 86400 as 3600.
    ttl = std::clamp(ttl, kMinTtl, kMaxTtl);
    std::string key = Key(name, qtype);
    auto t = now();
    {
        std::unique_lock lock(mu_);
        auto it = entries_.find(key);
        // A key already present can be refreshed at full capacity because the map does not grow. A
        // new key first triggers a sweep and is refused if that frees no room.
        if (it == entries_.end() && entries_.size() >= capacity_) {
            std::erase_if(entries_, [&](const auto& kv) { return t > kv.second.expiry; });
            if (entries_.size() >= capacity_) {
                log::Warn("[dns-cache] cache full ({} entries), not caching {}", entries_.size(), key);
                return;
            }
        }
        entries_[key] = Entry{Bytes(answer.begin(), answer.end()), t + std::chrono::seconds(ttl), ttl};
    }
    log::Debug("[dns-cache] 缓存设置: {} TTL={}s", key, ttl);
}

std::size_t AnswerCache::CleanupExpired() {
    auto t = now();
    std::vector<std::string> expired;
    {
        std::shared_lock lock(mu_);
        for (const auto& [key, e] : entries_) {
            if (t > e.expiry) expired.push_back(key);
        }
    }
    if (expired.empty()) return 0;
    std::size_t removed = 0;
    {
        std::unique_lock lock(mu_);
        for (const auto& key : expired) {
            auto it = entries_.find(key);
            // Set may have refreshed it between the two locks.
            if (it != entries_.end() && t > it->second.expiry) {
                entries_.erase(it);
                ++removed;
            }
        }
    }
    if (removed > 0) log::Info("[dns-cache] 清理过期缓存条目: {}个", removed);
    return removed;
}

std::size_t AnswerCache::Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

}  // namespace tavro::dns
