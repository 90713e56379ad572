/*
 * Sorts failures into categories and sets how often an address may be retried in each.
 * ClassifyError reads the lower-cased message for login and certificate trouble first; what
 * remains goes to classifyNetworkError, which goes by the operating system's error number when
 * there is one and by further phrases when there is not. The category then feeds RetryLimit
 * through ConnectionError::ShouldRetry. Separately, the dialer's own fixed errors get a
 * std::error_category, so they can be recognised by code instead of by text.
 */
#include "q9/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include <boost/system/error_code.hpp>

#include "core/strings.hpp"

namespace tavro::q9 {
namespace {

// Matches plain substrings and minds the case. The needles used here are lower case, so the text
// must be lowered first, as ClassifyError does.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

class DialerCategoryImpl : public std::error_category {
  public:
    const char* name() const noexcept override { return "q9.dialer"; }
    std::string message(int v) const override {
        switch (static_cast<DialerErrc>(v)) {
            case DialerErrc::NoDialers:
                return "no dialers available";
            case DialerErrc::AllDialersFailed:
                return "all dialers failed, no healthy dialer available";
            case DialerErrc::NotInitialized:
                return "dialer not initialized";
            case DialerErrc::Closed:
                return "dialer closed";
        }
        return "unknown dialer error";
    }
};

}  // namespace

std::string_view ToString(ErrorCategory c) {
    switch (c) {
        case ErrorCategory::Unknown:
            return "unknown";
        case ErrorCategory::Fatal:
            return "fatal";
        case ErrorCategory::Temporary:
            return "temporary";
        case ErrorCategory::Auth:
            return "auth";
    }
    return "unknown";
}

const std::error_category& DialerCategory() {
    // Error codes compare their categories by address, so the codes must share this one instance
    // to compare equal.
    static DialerCategoryImpl c;
    return c;
}
std::error_code make_error_code(DialerErrc e) {
    return {static_cast<int>(e), DialerCategory()};
}
Error DialerError(DialerErrc e) {
    return Error(DialerCategory().message(static_cast<int>(e)), e);
}

// Closed is left out, so a dial on a closed dialer does not count as the whole tunnel being
// unusable.
bool IsSwitchServiceError(const Error& err) {
    return err.is(DialerErrc::NoDialers) || err.is(DialerErrc::AllDialersFailed) ||
           err.is(DialerErrc::NotInitialized);
}

int RetryLimit(ErrorCategory c) {
    switch (c) {
        case ErrorCategory::Fatal:
            return 2;
        case ErrorCategory::Temporary:
            return 5;
        case ErrorCategory::Auth:
            return 0;
        case ErrorCategory::Unknown:
            return 3;
    }
    return 3;
}

bool ConnectionError::ShouldRetry() const {
    // Retries counts what has been used up: a temporary error may go again at 4 and stops at 5.
    return Category != ErrorCategory::Auth && Retries < RetryLimit(Category);
}

// A status code standing on its own ("status 401", "(402)"), not digits inside a number, an
// address or a port: "dial tcp 127.0.0.1:40223" is a refused connection, not a refused login,
// and classing it as one would bar that address for good.
bool containsStatusCode(std::string_view text, std::string_view code) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // A rejected hit moves the search on by one character, so a later free-standing code still
    // counts: in "port 14010, status 401" the first hit follows a digit and is skipped, the second
    // is accepted.
    for (auto at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
        char before = at == 0 ? ' ' : text[at - 1];
        char after = at + code.size() < text.size() ? text[at + code.size()] : ' ';
        if (isDigit(before) || before == '.' || before == ':') continue;
        if (isDigit(after) || after == '.') continue;
        return true;
    }
    return false;
}

bool isAuthError(std::string_view text) {
    return containsStatusCode(text, "401") || containsStatusCode(text, "402") ||
           containsStatusCode(text, "403") ||
           containsAny(text, {"unauthorized", "forbidden", "payment required"});
}

bool isTLSError(std::string_view text) {
    return containsAny(
        text, {"certificate", "x509", "tls:", "ssl", "handshake failure", "bad certificate",
               "certificate verify failed", "certificate has expired",
               "certificate signed by unknown authority"});
}

std::optional<int> PortableErrno(const std::error_code& ec) {
    if (!ec) return std::nullopt;
    // Numbers from other categories have meanings of their own, so they are not read as errno
    // values; the empty result sends classifyNetworkError to the message text.
    if (ec.category() != std::system_category() && ec.category() != std::generic_category() &&
        ec.category() != boost::system::system_category() &&
        ec.category() != boost::system::generic_category())
        return std::nullopt;
    switch (ec.value()) {
        case ENOENT:
            return 2;
        case ECONNREFUSED:
            return 61;
        case EPIPE:
            return 32;
        case ENETUNREACH:
            return 51;
        case ECONNRESET:
            return 54;
        case ETIMEDOUT:
            return 60;
        case EHOSTUNREACH:
            return 65;
        default:
            // The offset keeps an unmapped host value off the mapped numbers: a host errno of 61
            // that is not named above becomes 10061 and is not taken for a refused connection.
            return ec.value() + 10000;  // a number outside the mapped set: unknown
    }
}

ErrorCategory classifyNetworkError(const Error& err) {
    // An operating system number settles the category, even as Unknown; the message is not
    // consulted then.
    if (auto n = PortableErrno(err.code)) {
        switch (*n) {
            case 2:
            case 61:
                return ErrorCategory::Fatal;
            case 32:
            case 51:
            case 54:
            case 60:
            case 65:
                return ErrorCategory::Temporary;
            default:
                return ErrorCategory::Unknown;
        }
    }
    auto text = ToLower(err.message);
    if (containsAny(text, {"connection refused", "no such host", "no route to host",
                           "network is unreachable", "host is down", "protocol not available"}))
        return ErrorCategory::Fatal;
    if (containsAny(text, {"timeout", "deadline exceeded", "temporary failure", "try again",
                           "connection reset", "broken pipe", "eof", "i/o timeout"}))
        return ErrorCategory::Temporary;
    return ErrorCategory::Unknown;
}

ErrorCategory ClassifyError(const std::optional<Error>& err) {
    if (!err) return ErrorCategory::Unknown;
    auto text = ToLower(err->message);
    // Login trouble outranks the rest: "tls: 403" is Auth with no retries, not Fatal with two.
    if (isAuthError(text)) return ErrorCategory::Auth;
    if (isTLSError(text)) return ErrorCategory::Fatal;
    return classifyNetworkError(*err);
}

}  // namespace tavro::q9
