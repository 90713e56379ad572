// Start-up and tear-down of the control interface: the long-lived subsystems, the local
// WebSocket server and the reactions to network changes, wake-ups and the desktop application
// going away.
#pragma once

#include <functional>
#include <memory>

namespace tavro::control {

class WSServer;

// Returns once the server listens and the monitors are registered. A listen failure ends the
// process with status 1.
void Init();
void Cleanup();

// The server made by Init (null before).
std::shared_ptr<WSServer> CurrentServer();

// How the process ends on a fatal start-up failure; tests replace it.
void SetExitHook(std::function<void(int)> hook);
void ExitProcess(int status);

}  // namespace tavro::control
