// The service's reactions to the host: a change of physical network reconnects the VPN, a wake
// from sleep restarts it, and the desktop application's disappearance stops it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vpn/vpn_control.hpp"

namespace tavro::app {

inline constexpr const char* kDesktopProcessName = "tavro-desktop";

// Which VPN the reactions act on, asked at the moment each one runs, since the manager in force
// can be replaced while the service lives.
using VpnSource = std::function<std::shared_ptr<vpn::VpnControl>()>;

std::function<void()> MakeNetworkChangeCallback(VpnSource vpn);
// `wait` is the pause between stopping and starting again (3 s in the service).
std::function<void()> MakeWakeCallback(VpnSource vpn,
                                       std::function<void(std::chrono::milliseconds)> wait);
std::function<void()> MakeProcessLostCallback(VpnSource vpn, std::string processName);

}  // namespace tavro::app
