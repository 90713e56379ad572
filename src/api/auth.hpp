// The user's session: an access/refresh token pair kept in the store under "auth_token",
// refreshed on demand with at most one refresh request in flight, removed by logout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/events.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::api {

inline constexpr std::string_view kAuthTokenKey = "auth_token";
inline constexpr std::string_view kRefreshPath = "/api/auth/refresh";

struct AuthResult {
    std::string AccessToken;   // "accessToken"
    std::string RefreshToken;  // "refreshToken"

    ojson ToJson() const;
    // Missing members are empty; members of the wrong type fail.
    static Result<AuthResult> FromJson(const json& j);

    bool IsAccessTokenExpired() const;
    bool IsRefreshTokenExpired() const;
};

// Expiry ("exp", Unix seconds) of a three-part token whose payload is base64url without padding.
// A missing "exp" gives 0; padding, a wrong part count or bad JSON fail.
Result<std::int64_t> parseJWTExp(std::string_view token);

// The stored pair, or none (logged) when it is missing or unreadable.
std::optional<AuthResult> getToken();

// A usable access token, refreshing it when needed. Empty when logged out or expired; an error
// only when a needed refresh request failed. Concurrent callers share one refresh.
Result<std::string> GetAccessToken();

bool GetAuthStatus();

// Clears the store (keeping the host-network backups) and pushes {"isAuthenticated":false}
// into `events`.
Result<> Logout(const EventSink& events);

}  // namespace tavro::api
