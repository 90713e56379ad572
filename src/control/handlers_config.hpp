// Seams of the configuration and service actions that tests replace.
#pragma once

#include <functional>

namespace tavro::control {

class ActionTable;

// The seven tunnel actions (handlers_tunnels.cpp); registered by RegisterConfigHandlers.
void RegisterTunnelHandlers(ActionTable& table);

// Ends the process with the given status. The default flushes nothing and exits at once, the
// way "quit_service" must (no stop sequence); tests install a recorder.
std::function<void(int)>& QuitExitHook();

}  // namespace tavro::control
