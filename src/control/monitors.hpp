// The service's reactions to the host: a change of physical network reconnects the VPN, a wake
// from sleep restarts it, and the desktop application's disappearance stops it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavro::control {

inline constexpr const char* kDesktopProcessName = "tavro-desktop";

// The callbacks' bodies, separate from their registration so they can be exercised alone.
std::function<void()> MakeNetworkChangeCallback();
// `wait` is the pause between stopping and starting again (3 s in the service).
std::function<void()> MakeWakeCallback(std::function<void(std::chrono::milliseconds)> wait);
std::function<void()> MakeProcessLostCallback(std::string processName);

// Init: the network watcher and direct dialer defaults, then the three registrations.
void RegisterMonitorCallbacks();
// Cleanup: stops the process monitor, then the wake monitor and the network watcher, waiting
// for callbacks in flight.
void StopMonitors();

}  // namespace tavro::control
