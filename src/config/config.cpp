/*
 * Converts the service configuration record to and from JSON and keeps it in the store with
 * defaults and migration applied. GetConfig and UpdateConfig both load through loadLocked inside a
 * write transaction, so a missing or outdated record is brought up to date before the caller sees
 * it. SaveConfig replaces the record without reading it first.
 */
#include "config/config.hpp"

#include "config/store.hpp"
#include "core/field_reader.hpp"

namespace tavro::config {

ojson Config::ToJson() const {
    ojson j = ojson::object();
    j["version"] = Version;
    j["socks5"] = ojson{{"listen_at", Socks5.ListenAt}};
    // A default-constructed ojson is null, so the key is written even when no tunnel is active.
    j["q9"] = ojson{{"active_tunnel", Q9.ActiveTunnel ? Q9.ActiveTunnel->ToJson() : ojson()}};
    j["proxy_rule"] = ProxyRule;
    ojson f = ojson::object();
    f["enabled"] = Filter.Enabled;
    f["allowed_macs"] = ojson::array();
    for (const auto& m : Filter.AllowedMacs) f["allowed_macs"].push_back(m);
    f["default_action"] = Filter.DefaultAction;
    j["filter"] = std::move(f);
    return j;
}

Result<Config> Config::FromJson(const json& j) {
    Config c;
    // The handlers fill c by reference as they run; when Done reports an error, the partly filled
    // record is dropped.
    FieldReader r(j, "Config");
    r.Int("version", c.Version)
        .Object("socks5",
                [&](const json& o) -> Result<> {
                    FieldReader s(o, "Socks5Config");
                    s.Text("listen_at", c.Socks5.ListenAt);
                    return s.Done();
                })
        .Object("q9",
                [&](const json& o) -> Result<> {
                    FieldReader q(o, "Q9Config");
                    q.Object("active_tunnel", [&](const json& t) -> Result<> {
                        auto st = SimpleTunnel::FromJson(t);
                        if (!st) return std::unexpected(st.error());
                        c.Q9.ActiveTunnel = std::move(*st);
                        return {};
                    });
                    return q.Done();
                })
        .Text("proxy_rule", c.ProxyRule)
        .Object("filter", [&](const json& o) -> Result<> {
            FieldReader f(o, "FilterConfig");
            f.Bool("enabled", c.Filter.Enabled)
                .TextList("allowed_macs", c.Filter.AllowedMacs)
                .Text("default_action", c.Filter.DefaultAction);
            return f.Done();
        });
    if (auto d = r.Done(); !d) return std::unexpected(d.error());
    return c;
}

Config DefaultConfig() {
    Config c;
    c.Version = kConfigVersion;
    c.Socks5.ListenAt = "127.0.0.1:1080";
    c.ProxyRule = "cn_whitelist";
    c.Filter.Enabled = false;
    c.Filter.DefaultAction = "direct";
    return c;
}

namespace {

// Brings the stored record to the current form inside a transaction; `dirty` tells whether it
// has to be written back.
Config loadLocked(Txn& tx, bool& dirty) {
    auto stored = tx.Get<Config>(kConfigKey);
    if (!stored) {
        dirty = true;
        return DefaultConfig();
    }
    Config c = std::move(*stored);
    // A record without a version decodes as 0 and is migrated too. Version 3 loses its tunnel and
    // becomes 4; version 5 passes through unchanged and leaves dirty as it was.
    if (c.Version < kConfigVersion) {
        c.Q9.ActiveTunnel.reset();
        c.Version = kConfigVersion;
        dirty = true;
    }
    return c;
}

}  // namespace

Config GetConfig() {
    std::optional<Config> out;
    // Read and the default/migration write in one transaction, so a concurrent writer's record
    // is never overwritten by defaults.
    auto r = Update([&](Txn& tx) -> Result<> {
        bool dirty = false;
        out = loadLocked(tx, dirty);
        if (dirty) (void)tx.Put(kConfigKey, *out);  // a failed write still answers the record
        return {};
    });
    (void)r;
    // out is still empty when the transaction could not begin, because the callback never ran; the
    // defaults are then returned without being stored.
    return out ? *out : DefaultConfig();
}

Result<Config> UpdateConfig(const std::function<void(Config&)>& change) {
    Config out;
    auto r = Update([&](Txn& tx) -> Result<> {
        bool dirty = false;
        out = loadLocked(tx, dirty);
        // This runs with the store's process-wide, non-recursive mutex held, so change must not
        // call GetConfig or another function that opens a transaction: it would deadlock. It can
        // run a second time, on a freshly loaded record, when a damaged store is rebuilt.
        change(out);
        out.Version = kConfigVersion;
        return tx.Put(kConfigKey, out);
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

Result<> SaveConfig(Config c) {
    c.Version = kConfigVersion;
    return DataSet(kConfigKey, c);
}

}  // namespace tavro::config
