// Errors are values: every fallible operation returns Result<T>. The message is the system's own
// text with its step prefixes; the code carries identity for classification through wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tavro {

struct Error {
    std::string message;
    std::error_code code;

    Error() = default;
    explicit Error(std::string msg, std::error_code ec = {}) : message(std::move(msg)), code(ec) {}

    const std::string& what() const noexcept { return message; }
    // True when this error, or the cause it wraps, carries `ec`.
    bool is(std::error_code ec) const noexcept { return code == ec; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::error_code ec = {}) {
    return std::unexpected<Error>(Error(std::move(message), ec));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "prefix: cause", keeping the cause's code so identity checks still work after wrapping.
inline Error wrap(std::string_view prefix, const Error& cause) {
    return Error(fmt::format("{}: {}", prefix, cause.message), cause.code);
}

inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& cause) {
    return std::unexpected<Error>(wrap(prefix, cause));
}

}  // namespace tavro

template <>
struct fmt::formatter<tavro::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const tavro::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
