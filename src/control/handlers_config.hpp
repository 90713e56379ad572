// Seams of the configuration and service actions that tests replace.
#pragma once

#include <functional>

#include "config/config.hpp"

namespace tavro::control {

class ActionTable;

// The seven tunnel actions (handlers_tunnels.cpp); registered by RegisterConfigHandlers.
void RegisterTunnelHandlers(ActionTable& table);

// Ends the process with the given status. The default flushes nothing and exits at once, the
// way "quit_service" must (no stop sequence); tests install a recorder.
std::function<void(int)>& QuitExitHook();

// What "set_config" tells the parts that act on the stored record (the local proxy re-binds to
// a changed "socks5.listen_at"), after storing it and before the "config-change" event. Called
// on the request's thread; none by default. The service installs it and clears it when it stops.
using ConfigApplied = std::function<void(const config::Config&)>;
void SetConfigAppliedHook(ConfigApplied hook);

}  // namespace tavro::control
