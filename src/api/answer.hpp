// What the backend answers: {"code","message","data"}. The relay hands it to the control layer,
// which sends it on to the desktop application unchanged, and the answer cache stores it in the
// same shape.
#pragma once

#include <string>
#include <utility>

#include "core/json.hpp"

namespace tavro::api {

struct Answer {
    int code = 0;
    std::string message;
    ojson data;  // raw payload; null when absent

    ojson ToJson() const {
        ojson j = ojson::object();
        j["code"] = code;
        j["message"] = message;
        j["data"] = data;
        return j;
    }
};

inline Answer ErrorAnswer(int code, std::string message) {
    return Answer{code, std::move(message), nullptr};
}

}  // namespace tavro::api
