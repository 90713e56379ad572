// The user-managed tunnel list under "local_tunnels". Every change is one store transaction
// (read, change, write), so concurrent changes from parallel requests are never lost.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/tunnel_records.hpp"
#include "core/error.hpp"

namespace tavro::config {

inline constexpr std::string_view kLocalTunnelsKey = "local_tunnels";

// Never fails: a missing, null or unreadable list is empty.
std::vector<SimpleTunnel> GetLocalTunnels();
Result<SimpleTunnel> AddLocalTunnel(const std::string& name, const std::string& url);
// An absent or empty name/url leaves that field unchanged.
Result<SimpleTunnel> UpdateLocalTunnel(const std::string& id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& url);
Result<> RemoveLocalTunnel(const std::string& id);

}  // namespace tavro::config
