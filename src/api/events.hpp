// How the backend pipeline tells the rest of the service about the account's state ("the user
// is signed out", "membership expired", "upgrade required"): through a sink its caller hands in,
// so the pipeline knows nothing of who listens.
#pragma once

#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace tavro::api {

using EventSink = std::function<void(std::string_view name, ojson data)>;

}  // namespace tavro::api
