// How typed values become the bytes kept in the store: always the JSON text a standard encoder
// produces (compact, no trailing newline), so files written by earlier releases read back and
// the bytes stay the same.
//   text        -> JSON string                       "abc" is the five bytes "abc" with quotes
//   bytes       -> JSON string of padded Base64
//   time point  -> JSON string, RFC 3339 in UTC, fraction up to nine digits, zeros dropped
//   record      -> JSON object (the record's ToJson / FromJson)
//   optional    -> the value, or null when absent
//   list        -> JSON array (null reads back as empty)
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::config {

using Bytes = std::vector<std::uint8_t>;

// Seconds since the Unix epoch plus nanoseconds, wide enough for year 1 (the "zero time").
struct WallTime {
    std::int64_t unixSeconds = 0;
    std::uint32_t nanos = 0;
};
std::string FormatRFC3339Nano(WallTime t);
Result<WallTime> ParseRFC3339(std::string_view text);

// Midnight UTC of 1 January of year 1: the encoding of "never".
inline constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;

template <class T>
struct ValueCodec;

// Records: anything with `ToJson()` and `static Result<T> FromJson(const json&)`.
template <class T>
concept JsonRecord = requires(const T& t, const json& j) {
    { t.ToJson() };
    { T::FromJson(j) } -> std::same_as<Result<T>>;
};

namespace detail {
Result<json> parseStored(std::string_view bytes);
Error typeMismatch(const json& j, std::string_view want);
}  // namespace detail

template <>
struct ValueCodec<std::string> {
    static std::string Encode(const std::string& v) { return Dump(json(v)); }
    static Result<std::string> Decode(const json& j) {
        if (j.is_null()) return std::string();
        if (!j.is_string()) return std::unexpected(detail::typeMismatch(j, "string"));
        return j.get<std::string>();
    }
};

template <>
struct ValueCodec<Bytes> {
    static std::string Encode(const Bytes& v) { return Dump(json(EncodeBase64(v))); }
    static Result<Bytes> Decode(const json& j) {
        if (j.is_null()) return Bytes{};
        if (!j.is_string()) return std::unexpected(detail::typeMismatch(j, "[]uint8"));
        return DecodeBase64(j.get_ref<const std::string&>());
    }
};

template <>
struct ValueCodec<WallTime> {
    static std::string Encode(const WallTime& v) { return Dump(json(FormatRFC3339Nano(v))); }
    static Result<WallTime> Decode(const json& j) {
        if (!j.is_string()) return std::unexpected(detail::typeMismatch(j, "time.Time"));
        return ParseRFC3339(j.get_ref<const std::string&>());
    }
};

// Clock time points of any resolution, through WallTime.
template <class D>
struct ValueCodec<std::chrono::sys_time<D>> {
    using TP = std::chrono::sys_time<D>;
    static std::string Encode(const TP& tp) {
        using namespace std::chrono;
        auto secs = floor<seconds>(tp);
        auto frac = duration_cast<nanoseconds>(tp - secs);
        return ValueCodec<WallTime>::Encode(
            WallTime{secs.time_since_epoch().count(), static_cast<std::uint32_t>(frac.count())});
    }
    static Result<TP> Decode(const json& j) {
        using namespace std::chrono;
        auto w = ValueCodec<WallTime>::Decode(j);
        if (!w) return std::unexpected(w.error());
        // Keep clear of the resolution's range (nanosecond clocks end near 1677 and 2262).
        constexpr auto lo = duration_cast<seconds>(D::min()).count() + 1;
        constexpr auto hi = duration_cast<seconds>(D::max()).count() - 1;
        if (w->unixSeconds < lo || w->unixSeconds > hi) {
            return fail("parsing time: out of range for this clock");
        }
        return TP(duration_cast<D>(seconds(w->unixSeconds)) +
                  duration_cast<D>(nanoseconds(w->nanos)));
    }
};

template <>
struct ValueCodec<json> {
    static std::string Encode(const json& v) { return Dump(v); }
    static Result<json> Decode(const json& j) { return j; }
};

template <JsonRecord T>
struct ValueCodec<T> {
    static std::string Encode(const T& v) { return Dump(v.ToJson()); }
    static Result<T> Decode(const json& j) { return T::FromJson(j); }
};

template <class T>
struct ValueCodec<std::optional<T>> {
    static std::string Encode(const std::optional<T>& v) {
        return v ? ValueCodec<T>::Encode(*v) : std::string("null");
    }
    static Result<std::optional<T>> Decode(const json& j) {
        if (j.is_null()) return std::optional<T>();
        auto r = ValueCodec<T>::Decode(j);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
struct ValueCodec<std::vector<T>> {
    static std::string Encode(const std::vector<T>& v) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += ValueCodec<T>::Encode(v[i]);
        }
        return out + "]";
    }
    static Result<std::vector<T>> Decode(const json& j) {
        std::vector<T> out;
        if (j.is_null()) return out;
        if (!j.is_array()) return std::unexpected(detail::typeMismatch(j, "slice"));
        for (const auto& item : j) {
            auto r = ValueCodec<T>::Decode(item);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// The stored bytes of a value.
template <class T>
std::string EncodeValue(const T& v) {
    return ValueCodec<T>::Encode(v);
}

// Decodes stored bytes; errors are the decoder's own text (callers add "unmarshal failed: ").
template <class T>
Result<T> DecodeValue(std::string_view bytes) {
    auto j = detail::parseStored(bytes);
    if (!j) return std::unexpected(j.error());
    return ValueCodec<T>::Decode(*j);
}

}  // namespace tavro::config
