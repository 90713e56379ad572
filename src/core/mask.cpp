/*
 * Replaces credentials with a fixed mask before text or JSON is logged. Structured values are
 * copied recursively and judged by key, while free text goes through a series of regular
 * expressions that keep the surrounding syntax readable.
 */
#include "core/mask.hpp"

#include "core/strings.hpp"

#include <array>
#include <cctype>
#include <regex>

namespace tavro {
namespace {

// Entries must be lower case, because IsCredentialKey lowers the key before comparing.
constexpr std::array<std::string_view, 4> kCredentialKeys = {"verificationcode", "accesstoken",
                                                             "refreshtoken", "authorization"};


template <class J>
J maskJson(const J& j) {
    if (j.is_object()) {
        J out = J::object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            // A credential key masks its whole value, even an object or array. Null is kept, so
            // the log still shows that no value was present.
            out[it.key()] = IsCredentialKey(it.key()) && !it.value().is_null()
                                ? J(std::string(kMask))
                                : maskJson(it.value());
        }
        return out;
    }
    if (j.is_array()) {
        J out = J::array();
        for (const auto& v : j) out.push_back(maskJson(v));
        return out;
    }
    return j;
}

}  // namespace

bool IsCredentialKey(std::string_view key) {
    std::string k = ToLower(key);
    for (auto c : kCredentialKeys) {
        if (k == c) return true;
    }
    return false;
}

json MaskJson(const json& j) { return maskJson(j); }
ojson MaskJson(const ojson& j) { return maskJson(j); }

std::string MaskText(std::string_view text) {
    // The value pattern steps over escaped characters, so a quote inside the secret does not end
    // the match early: "token":"a\"b" becomes "token":"******".
    static const std::regex kJsonMember(
        R"re(("(?:verificationCode|accessToken|refreshToken|Authorization|access_token|refresh_token|token)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
        std::regex::icase);
    static const std::regex kHeader(R"re((Authorization\s*[:=]\s*)[^\r\n,;&"]+)re",
                                    std::regex::icase);
    static const std::regex kBearer(R"re((Bearer\s+)[A-Za-z0-9._~+/=-]+)re", std::regex::icase);
    static const std::regex kQuery(
        R"re(([?&](?:token|access_token|refresh_token|accessToken|refreshToken|password|verificationCode)=)[^&#\s"]*)re",
        std::regex::icase);
    static const std::regex kUserInfo(R"re((://[^/@:\s"]*:)[^/@\s"]+@)re");
    std::string out(text);
    // The mask becomes part of the replacement format, so it must not contain a dollar sign or
    // begin with a digit, which could be read as part of the group reference "$1".
    const std::string mask(kMask);
    out = std::regex_replace(out, kJsonMember, "$1\"" + mask + "\"");
    out = std::regex_replace(out, kHeader, "$1" + mask);
    out = std::regex_replace(out, kBearer, "$1" + mask);
    out = std::regex_replace(out, kQuery, "$1" + mask);
    // Only the password between the user name and the host is replaced; both of those stay
    // readable.
    out = std::regex_replace(out, kUserInfo, "$1" + mask + "@");
    return out;
}

}  // namespace tavro
