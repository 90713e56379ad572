// The user's network repair on macOS: the routing table flushed, every network service's DNS
// servers cleared and the service switched off and on again, the DNS caches flushed. Each step is
// a program with its arguments; a network service name (which any local user can set) is passed
// as one argument and never reaches a shell.
#pragma once

#include <chrono>
#include <functional>

#include "core/error.hpp"
#include "platform/command_runner.hpp"

namespace tavro::net {

using Pause = std::function<void(std::chrono::milliseconds)>;

// The service names of `networksetup -listallnetworkservices`: its first line is a header, and
// empty lines name nothing.
std::vector<std::string> ParseNetworkServices(std::string_view output);

// Fails when a step cannot be run, or when the last step (the mDNSResponder signal) fails.
Result<> RepairDarwinNetwork(platform::CommandRunner& runner, const Pause& pause);

}  // namespace tavro::net
