// Tunnel records exchanged with the desktop application and kept in the store.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::config {

// A user-managed tunnel: an 8-hex-digit id assigned here, a display name and a "q9wss" URL.
struct SimpleTunnel {
    std::string ID;
    std::string Name;
    std::string URL;

    ojson ToJson() const;
    static Result<SimpleTunnel> FromJson(const json& j);
    bool operator==(const SimpleTunnel&) const = default;
};

// Records of the backend's tunnel list, passed through to the desktop application unchanged.
struct Node {
    std::string Name;
    std::string Country;
    std::string Region;
    std::string Ipv4;
    std::string Ipv6;
    bool IsAlive = false;
    std::int64_t Load = 0;

    ojson ToJson() const;
    static Result<Node> FromJson(const json& j);
};

struct ApiTunnel {
    std::uint64_t ID = 0;
    std::string Name;
    std::string Protocol;
    std::string Domain;
    std::int64_t Port = 0;
    std::string UserID;
    std::string NodeID;
    Node NodeInfo;  // JSON key "node"

    ojson ToJson() const;
    static Result<ApiTunnel> FromJson(const json& j);
};

}  // namespace tavro::config
