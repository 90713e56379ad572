/*
 * Parses the published server list and picks from it, either by id or by measured latency. Parsing
 * is all or nothing: the first bad entry fails the list, so later steps can rely on a non-empty
 * URL without a trailing slash.
 */
#include "speedtest/server.hpp"

#include <algorithm>

#include "core/field_reader.hpp"
#include "core/json.hpp"

namespace tavro::speedtest {

tavro::Result<std::vector<Server>> ParseServerList(std::string_view text) {
    auto j = ParseJson(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return fail("server list is not a JSON array");
    std::vector<Server> out;
    for (const auto& item : *j) {
        if (!item.is_object()) return fail("server entry is not an object");
        Server s;
        FieldReader r(item, "Server");
        r.Int("id", s.id).Text("name", s.name).Text("url", s.url);
        if (auto d = r.Done(); !d) return std::unexpected(d.error());
        while (s.url.ends_with('/')) s.url.pop_back();
        // Tested after the slashes are stripped, so a URL of only "/" is refused too.
        if (s.url.empty()) return failf("server {} has no url", s.id);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Server> MatchIds(std::span<const Server> servers, std::span<const std::int64_t> ids) {
    std::vector<Server> out;
    for (const auto& s : servers) {
        if (std::ranges::find(ids, s.id) != ids.end()) out.push_back(s);
    }
    return out;
}

std::optional<std::size_t> Lowest(std::span<const std::optional<Duration>> latencies) {
    if (latencies.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < latencies.size(); ++i) {
        const auto& l = latencies[i];
        // The strict comparison keeps the earlier server on a tie: for none, 30, 20, 20 the result
        // is index 2. If nothing was measured, best stays 0.
        if (l && (!latencies[best] || *l < *latencies[best])) best = i;
    }
    return best;
}

}  // namespace tavro::speedtest
