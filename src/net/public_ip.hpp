// The machine's public address, looked up after every primary-interface change from the
// services of the TAVRO_PUBLIC_IP_URLS setting, tried in order.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace tavro::net {

// The first service answering 200 with an IP address as its (trimmed) body; empty when none.
// A stop request abandons the lookup (the service is shutting down).
std::string getPublicIP(const std::vector<std::string>& services, std::stop_token stop = {});
std::string getPublicIP(std::stop_token stop = {});
// The watcher's priority-100 callback: waits 2 s for the new network to settle, then looks the
// address up and keeps it (possibly empty).
void lookupPublicIP(std::stop_token stop = {});
// The last address found.
std::string PublicIP();

}  // namespace tavro::net
