// Packed DNS answers kept in memory for their TTL, keyed by the lower-cased name and the query
// type. The virtual resolver keeps one for every name it answers; the encrypted upstream keeps
// another for the names it resolves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dns/message.hpp"

namespace tavro::dns {

class AnswerCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::uint32_t kMinTtl = 60;
    static constexpr std::uint32_t kMaxTtl = 3600;
    // Entries beyond this are refused until expired ones are swept, so a flood of distinct names
    // cannot grow the process without bound.
    static constexpr std::size_t kDefaultCapacity = 100'000;

    explicit AnswerCache(std::size_t capacity = kDefaultCapacity, Clock now = {});

    // A copy of the stored answer while it is fresh; an expired entry is removed and missed.
    std::optional<Bytes> Get(std::string_view name, std::uint16_t qtype);
    // Stores a copy for ttl clamped to 60…3600 s.
    void Set(std::string_view name, std::uint16_t qtype, std::span<const std::uint8_t> answer,
             std::uint32_t ttl);
    // Removes every expired entry and returns how many went; the owner calls it every 300 s.
    std::size_t CleanupExpired();
    std::size_t Size() const;

    static std::string Key(std::string_view name, std::uint16_t qtype);

  private:
    struct Entry {
        Bytes data;
        std::chrono::steady_clock::time_point expiry;
        std::uint32_t ttl = 0;
    };

    std::chrono::steady_clock::time_point now() const;

    std::size_t capacity_;
    Clock clock_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavro::dns
