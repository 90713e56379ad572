// The common shape of a handler with a parameter record: decode the params, or log and answer
// 400; otherwise run the handler's body with the record.
#pragma once

#include <source_location>
#include <string>
#include <utility>

#include "control/router.hpp"
#include "core/log.hpp"

namespace tavro::control {

inline constexpr std::string_view kBadParamsMessage = "参数格式不正确";

// How one handler reports params it cannot decode. Handlers differ here, so both parts are the
// handler's own; `where` makes the log line name the handler, not this helper.
struct BadParams {
    // Logged at error level followed by the decode error; empty logs nothing.
    std::string logPrefix;
    // The 400 answer's message; empty answers with the decode error itself.
    std::string message = std::string(kBadParamsMessage);
    std::source_location where = std::source_location::current();
};

template <class Params, class Body>
SResponse Handle(const SRequestParams& params, const BadParams& bad, Body&& body) {
    auto p = ParseParams<Params>(params);
    if (!p) {
        if (!bad.logPrefix.empty()) {
            log::detail::logAt(log::Level::Error, bad.where, "{}{}", bad.logPrefix,
                               p.error().message);
        }
        return errorResponse(400, bad.message.empty() ? p.error().message : bad.message);
    }
    return std::forward<Body>(body)(*p);
}

}  // namespace tavro::control
