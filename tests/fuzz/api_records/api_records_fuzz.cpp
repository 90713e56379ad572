// libFuzzer entry: the input is tried as a token (expiry parsing) and, when it is JSON, as a
// relay request, a token pair and an entry configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api.hpp"
#include "api/auth.hpp"
#include "core/json.hpp"
#include "entry/zarudader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro;
    std::string text(reinterpret_cast<const char*>(data), size);

    auto exp = api::parseJWTExp(text);
    // Padding is never accepted in the payload part.
    if (exp) {
        auto first = text.find('.');
        auto second = text.find('.', first + 1);
        if (text.substr(first + 1, second - first - 1).find('=') != std::string::npos) std::abort();
    }
    auto j = ParseJson(text);
    if (!j) return 0;
    if (auto req = api::ApiRequest::FromJson(*j)) {
        // What a request encodes must decode to the same request.
        auto again = api::ApiRequest::FromJson(json::parse(req->ToJson().dump()));
        if (!again || again->URL != req->URL || again->Method != req->Method ||
            again->Headers != req->Headers || again->Body != req->Body) {
            std::abort();
        }
    }
    (void)api::AuthResult::FromJson(*j);
    (void)entry::ZarudaderConfig::FromJson(*j);
    return 0;
}
