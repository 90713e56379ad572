// What the session dialer makes of a failure: the category of an error (which decides how often
// an address is retried), the per-address record, and the dialer's own fixed errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace tavro::q9 {

enum class ErrorCategory : int { Unknown = 0, Fatal = 1, Temporary = 2, Auth = 3 };
std::string_view ToString(ErrorCategory c);

ErrorCategory ClassifyError(const std::optional<Error>& err);
inline ErrorCategory ClassifyError(const Error& err) {
    return ClassifyError(std::optional<Error>(err));
}
bool isAuthError(std::string_view text);
bool isTLSError(std::string_view text);
ErrorCategory classifyNetworkError(const Error& err);

// The error numbers the classification speaks of, as the client platform numbers them; the
// host's errno values are mapped by name.
std::optional<int> PortableErrno(const std::error_code& ec);

struct ConnectionError {
    Error Err;
    ErrorCategory Category = ErrorCategory::Unknown;
    std::string Address;
    int Retries = 0;
    bool IsFatal() const { return Category == ErrorCategory::Fatal; }
    bool IsAuth() const { return Category == ErrorCategory::Auth; }
    bool IsTemporary() const { return Category == ErrorCategory::Temporary; }
    void IncrementRetries() { ++Retries; }
    bool ShouldRetry() const;
};
int RetryLimit(ErrorCategory c);

// The dialer's fixed errors, compared by identity through wrapping. Only NotInitialized and
// Closed are produced here; the other two stay recognised as switch-service errors for callers
// that hold a dialer of another kind.
enum class DialerErrc {
    NoDialers = 1,     // "no dialers available"
    AllDialersFailed,  // "all dialers failed, no healthy dialer available"
    NotInitialized,    // "dialer not initialized"
    Closed,            // "dialer closed"
};
const std::error_category& DialerCategory();
std::error_code make_error_code(DialerErrc e);
Error DialerError(DialerErrc e);
// Whether a failed dial means the tunnel as a whole is unusable (no dialer that could work),
// as opposed to one destination failing.
bool IsSwitchServiceError(const Error& err);

}  // namespace tavro::q9

template <>
struct std::is_error_code_enum<tavro::q9::DialerErrc> : std::true_type {};
