/*
 * Turns the saved routing and resolver state into JSON text and back. Each record has a writer and
 * a reader that must agree on the member names, because text stored by an earlier run is read with
 * them too. HostBackup wraps both records in one object and leaves out an absent one. The readers
 * fill a local value and return it only when the whole read succeeded, so no half-filled record
 * reaches a caller.
 */
#include "net/host_backup.hpp"

#include "core/field_reader.hpp"

namespace tavro::net {

ojson RouteBackup::ToJson() const {
    return ojson{{"default_gateway", DefaultGateway}, {"has_backup", HasBackup},
                 {"device", Device},                  {"interface", Interface},
                 {"rp_filter", RpFilter}};
}

Result<RouteBackup> RouteBackup::FromJson(const json& j) {
    // Checked first, so that text which parses as a number or an array is refused before a member
    // is looked up.
    if (!j.is_object()) return fail("route backup is not an object");
    RouteBackup b;
    auto r = FieldReader(j, "RouteBackup")
                 .Text("default_gateway", b.DefaultGateway)
                 .Bool("has_backup", b.HasBackup)
                 .Text("device", b.Device)
                 .Text("interface", b.Interface)
                 .Text("rp_filter", b.RpFilter)
                 .Done();
    if (!r) return std::unexpected(r.error());
    return b;
}

// Writes the same members on every platform, unused ones as empty strings, so the shape of the
// record does not depend on where it was made.
ojson DNSBackup::ToJson() const {
    return ojson{{"original_resolv_conf", OriginalResolvConf},
                 {"original_dns_config", OriginalDNSConfig},
                 {"service_uuid", ServiceUUID},
                 {"configured_dns", ConfiguredDNS},
                 {"network_service_name", NetworkServiceName},
                 {"interface_name", InterfaceName},
                 {"original_dns_servers", OriginalDNSServers},
                 {"resolver", Resolver},
                 {"device", Device},
                 {"resolv_conf_kind", ResolvConfKind},
                 {"resolv_conf_target", ResolvConfTarget}};
}

Result<DNSBackup> DNSBackup::FromJson(const json& j) {
    if (!j.is_object()) return fail("dns backup is not an object");
    DNSBackup b;
    auto r = FieldReader(j, "DNSBackup")
                 .Text("original_resolv_conf", b.OriginalResolvConf)
                 .Text("original_dns_config", b.OriginalDNSConfig)
                 .Text("service_uuid", b.ServiceUUID)
                 .Text("configured_dns", b.ConfiguredDNS)
                 .Text("network_service_name", b.NetworkServiceName)
                 .Text("interface_name", b.InterfaceName)
                 .Text("original_dns_servers", b.OriginalDNSServers)
                 .Text("resolver", b.Resolver)
                 .Text("device", b.Device)
                 .Text("resolv_conf_kind", b.ResolvConfKind)
                 .Text("resolv_conf_target", b.ResolvConfTarget)
                 .Done();
    if (!r) return std::unexpected(r.error());
    return b;
}

std::string HostBackup::Encode() const {
    // Starts as an explicit object, so a backup with neither record encodes as {} and still passes
    // the object check in Decode.
    ojson j = ojson::object();
    if (route) j["route"] = route->ToJson();
    if (dns) j["dns"] = dns->ToJson();
    return Dump(j);
}

// A missing member and an explicit null both leave the optional unset. A record that is present
// but bad fails the whole decode, even when the other one is good.
Result<HostBackup> HostBackup::Decode(std::string_view text) {
    auto j = ParseJson(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return fail("backup file is not an object");
    HostBackup out;
    if (auto it = j->find("route"); it != j->end() && !it->is_null()) {
        auto r = RouteBackup::FromJson(*it);
        if (!r) return std::unexpected(r.error());
        out.route = std::move(*r);
    }
    if (auto it = j->find("dns"); it != j->end() && !it->is_null()) {
        auto d = DNSBackup::FromJson(*it);
        if (!d) return std::unexpected(d.error());
        out.dns = std::move(*d);
    }
    return out;
}

}  // namespace tavro::net
