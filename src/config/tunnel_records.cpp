#include "config/tunnel_records.hpp"

#include "core/field_reader.hpp"

namespace tavro::config {

ojson SimpleTunnel::ToJson() const {
    ojson j = ojson::object();
    j["id"] = ID;
    j["name"] = Name;
    j["url"] = URL;
    return j;
}

Result<SimpleTunnel> SimpleTunnel::FromJson(const json& j) {
    SimpleTunnel t;
    FieldReader r(j, "SimpleTunnel");
    r.Text("id", t.ID).Text("name", t.Name).Text("url", t.URL);
    if (auto d = r.Done(); !d) return std::unexpected(d.error());
    return t;
}

ojson Node::ToJson() const {
    ojson j = ojson::object();
    j["name"] = Name;
    j["country"] = Country;
    j["region"] = Region;
    j["ipv4"] = Ipv4;
    j["ipv6"] = Ipv6;
    j["isAlive"] = IsAlive;
    j["load"] = Load;
    return j;
}

Result<Node> Node::FromJson(const json& j) {
    Node n;
    FieldReader r(j, "Node");
    r.Text("name", n.Name)
        .Text("country", n.Country)
        .Text("region", n.Region)
        .Text("ipv4", n.Ipv4)
        .Text("ipv6", n.Ipv6)
        .Bool("isAlive", n.IsAlive)
        .Int("load", n.Load);
    if (auto d = r.Done(); !d) return std::unexpected(d.error());
    return n;
}

ojson ApiTunnel::ToJson() const {
    ojson j = ojson::object();
    j["id"] = ID;
    j["name"] = Name;
    j["protocol"] = Protocol;
    j["domain"] = Domain;
    j["port"] = Port;
    j["user_id"] = UserID;
    j["node_id"] = NodeID;
    j["node"] = NodeInfo.ToJson();
    return j;
}

Result<ApiTunnel> ApiTunnel::FromJson(const json& j) {
    ApiTunnel t;
    FieldReader r(j, "ApiTunnel");
    std::int64_t id = 0;
    r.Int("id", id)
        .Text("name", t.Name)
        .Text("protocol", t.Protocol)
        .Text("domain", t.Domain)
        .Int("port", t.Port)
        .Text("user_id", t.UserID)
        .Text("node_id", t.NodeID)
        .Object("node", [&](const json& o) -> Result<> {
            auto n = Node::FromJson(o);
            if (!n) return std::unexpected(n.error());
            t.NodeInfo = std::move(*n);
            return {};
        });
    if (auto d = r.Done(); !d) return std::unexpected(d.error());
    if (id < 0) return failf("json: cannot unmarshal number {} into Go struct field ApiTunnel.id "
                             "of type uint64", id);
    t.ID = static_cast<std::uint64_t>(id);
    return t;
}

}  // namespace tavro::config
