// Speed-test servers: the list the endpoint publishes and the choice among them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "speedtest/stats.hpp"

namespace tavro::speedtest {

struct Server {
    std::int64_t id = 0;
    std::string name;
    std::string url;  // base of /ping, /download and /upload; no trailing slash
};

// The body of <base>/servers.json: an array of {"id", "name", "url"}; other members are
// ignored. An entry without a URL, or with a member of the wrong type, fails the whole list.
tavro::Result<std::vector<Server>> ParseServerList(std::string_view text);

// The servers whose id is one of `ids`, in list order.
std::vector<Server> MatchIds(std::span<const Server> servers, std::span<const std::int64_t> ids);

// Index of the lowest latency; an unmeasured server (nullopt) loses to any measured one, and the
// first wins a tie. Empty input: nullopt.
std::optional<std::size_t> Lowest(std::span<const std::optional<Duration>> latencies);

}  // namespace tavro::speedtest
