/*
 * Converts between Unix time and RFC 3339 text and builds the errors for stored JSON. Both
 * directions go through a day count: formatting splits the seconds into days and time of day, then
 * turns the days into a date; parsing checks each field before doing the reverse. Output is in UTC
 * with a Z, while input may carry a numeric offset, which is folded into the seconds and not kept.
 */
#include "config/codec.hpp"

#include <array>

namespace tavro::config {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date and back (Howard Hinnant's algorithms).
struct Civil {
    std::int64_t y;
    unsigned m, d;
};

Civil civilFromDays(std::int64_t z) {
    // Moves day zero to 0000-03-01. With years starting in March the leap day falls last, so month
    // lengths follow one formula. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp
    // 10, which gives January 1 of 1969 + 1, that is 1970-01-01.
    z += 719468;
    // Division truncates toward zero, so negative values are shifted first to land in the era
    // below; doe then stays within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year that began the previous March. For 2000-03-01 the
    // era is 5 and doe is 0, giving 730485 - 719468 = 11017.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits and checks the length itself, so callers may pass a position past
// the end. On failure out may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string FormatRFC3339Nano(WallTime t) {
    // Floor division keeps the time of day non-negative before 1970: -1 second gives day -1 and
    // 86399, printed as 1969-12-31T23:59:59Z.
    std::int64_t days = floorDiv(t.unixSeconds, 86400);
    std::int64_t sod = t.unixSeconds - days * 86400;
    Civil c = civilFromDays(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, sod / 3600,
                                  sod / 60 % 60, sod % 60);
    if (t.nanos != 0) {
        // Padding to nine digits keeps leading zeros significant; trailing ones are dropped, so
        // 500000000 prints as .5 and 1000 as .000001.
        std::string frac = fmt::format("{:09}", t.nanos % 1000000000);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += 'Z';
    return out;
}

Result<WallTime> ParseRFC3339(std::string_view s) {
    auto bad = [&] { return failf("parsing time \"{}\" as RFC 3339: malformed", s); };
    int y, mo, d, h, mi, se;
    // The size test must precede the indexing of s. Twenty characters is the shortest valid form,
    // seconds followed by Z.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
        return bad();
    }
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is range-checked before it indexes the table, whose February entry of 29 is
    // narrowed by the leap test. A seconds value of 60 is rejected.
    if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
        h > 23 || mi > 59 || se > 59) {
        return failf("parsing time \"{}\": field out of range", s);
    }
    size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        std::uint32_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are consumed but dropped, not rounded. For .25 the sum is 2 *
            // 100000000 + 5 * 10000000 = 250000000.
            if (pos - start < 9) {
                nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return bad();
    }
    std::int64_t offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return bad();
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    // Local time minus its offset is UTC: 08:00:00+08:00 has offset 28800 and becomes 00:00:00Z.
    std::int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                            86400 +
                        h * 3600 + mi * 60 + se - offset;
    return WallTime{secs, nanos};
}

namespace detail {

Result<json> parseStored(std::string_view bytes) {
    auto j = ParseJson(bytes);
    if (!j) return std::unexpected(j.error());
    return j;
}

// Names the JSON type found and the type wanted: an array read as CacheData reports "cannot
// unmarshal array into Go value of type CacheData".
Error typeMismatch(const json& j, std::string_view want) {
    std::string got = j.is_number() ? "number" : j.type_name();
    return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", got, want));
}

}  // namespace detail
}  // namespace tavro::config
