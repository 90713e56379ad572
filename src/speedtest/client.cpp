/*
 * Turns the stages of a speed test into HTTP exchanges: reading the lists, choosing a server by
 * latency, timing pings and running the timed transfers. Requests take their bounds from
 * httpOptions, which shortens a limit to what the deadline leaves. Short exchanges go through get;
 * a transfer hands a request loop to RunTimedTransfer, which runs it on several threads and reads
 * the byte counter they share. Transport errors pass through explain, so a cancellation or a
 * passed deadline is reported instead of its symptom.
 */
#include "speedtest/client.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace tavro::speedtest {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxListBody = 1u << 20;

// Paths are appended with a leading slash, so a base that kept its own would yield a double one.
std::string trimmed(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

tavro::Result<> expectSuccess(const net::HttpResponse& r) {
    if (r.status >= 200 && r.status < 300) return {};
    return failf("server answered {} {}", r.status, r.statusText);
}

// Incompressible, so no box on the way can shrink the upload.
std::string uploadBody(std::size_t size) {
    std::string body(size, '\0');
    std::mt19937_64 gen(0x7a5b);
    // Whole 8-byte words only, so no write passes the end: for size 20 the words land at 0 and 8,
    // and the last 4 bytes stay zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(body.data() + i, &v, 8);
    }
    return body;
}

}  // namespace

Client::Client(ClientOptions options, const Deadline& deadline)
    : options_(std::move(options)), deadline_(deadline) {
    options_.baseUrl = trimmed(std::move(options_.baseUrl));
}

net::HttpOptions Client::httpOptions(std::chrono::milliseconds limit) const {
    net::HttpOptions o;
    o.total = deadline_.Cap(limit);
    // Connecting never gets more than the whole request: with 2 s left of the test, a 5 s connect
    // limit becomes 2 s.
    o.connect = std::min(options_.limits.connect, o.total);
    // A proxy from the environment would measure the proxy, not the path.
    o.noProxy = true;
    o.direct = options_.direct;
    o.maxRedirects = 3;
    o.stop = options_.stop;
    return o;
}

// Call it only after a failure. The stop is checked first, so a cancelled test reports the
// cancellation even if its deadline has passed as well.
Error Client::explain(const Error& e) const {
    if (options_.stop.stop_requested()) return CancelledError();
    if (deadline_.Passed()) return DeadlineError(deadline_);
    return e;
}

tavro::Result<net::HttpResponse> Client::get(const std::string& url,
                                             std::chrono::milliseconds limit,
                                             net::ConnectionCache* connections) const {
    net::HttpOptions o = httpOptions(limit);
    o.connections = connections;
    o.maxBody = kMaxListBody;
    net::HttpRequest request;
    request.url = url;
    auto r = net::Perform(request, o);
    if (!r) return std::unexpected(explain(r.error()));
    // A bad status is returned as it is, without explain: the server did answer, so neither a stop
    // nor the deadline caused this failure.
    if (auto ok = expectSuccess(*r); !ok) return std::unexpected(ok.error());
    return r;
}

tavro::Result<json> Client::FetchUserInfo() const {
    auto r = get(options_.baseUrl + "/client.json", options_.limits.listRequest);
    if (!r) return std::unexpected(r.error());
    return ParseJson(r->body);
}

tavro::Result<std::vector<Server>> Client::FetchServers() const {
    auto r = get(options_.baseUrl + "/servers.json", options_.limits.listRequest);
    if (!r) return std::unexpected(r.error());
    return ParseServerList(r->body);
}

// One failed ping discards the samples already taken. A count of 0 or less gives an empty list,
// not an error, so callers that need a sample must check or ask for at least one.
tavro::Result<std::vector<Duration>> Client::ping(const Server& server, int count,
                                                  std::chrono::milliseconds limit) const {
    net::ConnectionCache connection;
    const std::string url = server.url + "/ping";
    if (auto first = get(url, limit, &connection); !first) return std::unexpected(first.error());
    std::vector<Duration> samples;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        auto r = get(url, limit, &connection);
        if (!r) return std::unexpected(r.error());
        samples.push_back(Clock::now() - t0);
    }
    return samples;
}

tavro::Result<std::vector<Server>> Client::FindServer(const std::vector<Server>& servers,
                                                      const std::vector<std::int64_t>& ids) const {
    if (servers.empty()) return fail("no servers in the list");
    if (auto matched = MatchIds(servers, ids); !matched.empty()) return matched;
    // At least one candidate, even with pickCandidates at 0; together with the check for an empty
    // list this guarantees that Lowest returns an index below.
    std::size_t n = std::min(servers.size(), std::max<std::size_t>(options_.limits.pickCandidates, 1));
    std::vector<std::optional<Duration>> latencies(n);
    {
        // The inner scope joins the probes before latencies is read. Each thread writes only its
        // own slot of a vector that is already at full size, so no lock is needed.
        std::vector<std::jthread> probes;
        for (std::size_t i = 0; i < n; ++i) {
            probes.emplace_back([&, i] {
                auto s = ping(servers[i], options_.limits.pickPings, options_.limits.pingRequest);
                // The quickest sample stands for the server, and a failed probe leaves its slot
                // empty. If all of them fail, Lowest gives index 0 and the first server is
                // returned, so the failure shows up in the later ping test.
                if (s && !s->empty()) latencies[i] = std::ranges::min(*s);
            });
        }
    }
    return std::vector<Server>{servers[*Lowest(latencies)]};
}

tavro::Result<PingResult> Client::PingTest(const Server& server) const {
    auto samples = ping(server, std::max(options_.limits.pingCount, 1), options_.limits.pingRequest);
    if (!samples) return std::unexpected(samples.error());
    return PingResult{.latency = Median(*samples), .jitter = Jitter(*samples)};
}

TransferPlan Client::plan() const {
    const Limits& l = options_.limits;
    // At least one worker: with none, the check in RunTimedTransfer that all have failed would
    // hold at once, with no error to return.
    return {.connections = std::max(l.connections, 1),
            .warmup = l.warmup,
            .duration = l.duration,
            .stall = l.stall,
            .tick = l.tick};
}

tavro::Result<double> Client::DownloadTest(const Server& server, const RateReport& report) const {
    const Limits& l = options_.limits;
    net::HttpRequest request;
    request.url = server.url + "/download";
    auto worker = [&](std::atomic<std::uint64_t>& moved, std::stop_token stop) -> tavro::Result<> {
        net::ConnectionCache connection;
        // Long enough for the whole window plus a stall, 15 s with the default limits, so a
        // healthy transfer is ended by the stop token and not by this limit.
        net::HttpOptions o = httpOptions(l.warmup + l.duration + l.stall);
        o.connections = &connection;
        o.bufferSize = l.bufferSize;
        // Replaces the test's own stop token: RunTimedTransfer watches that one and passes a stop
        // on to the workers through this one.
        o.stop = stop;
        // One body may end before the window does, so the request is repeated on the same
        // connection until the stop.
        while (!stop.stop_requested()) {
            std::uint64_t got = 0;
            auto r = net::Perform(request, o, [&](long status, std::string_view chunk) {
                // The body of an error answer must not count as throughput.
                if (status >= 200 && status < 300) {
                    moved.fetch_add(chunk.size(), std::memory_order_relaxed);
                    got += chunk.size();
                }
                return true;
            });
            // Checked before the result, because a request cut short by the stop looks like a
            // failure.
            if (stop.stop_requested()) return {};
            if (!r) return std::unexpected(r.error());
            if (auto ok = expectSuccess(*r); !ok) return ok;
            // Without this, a server answering 2xx with no body would keep the loop spinning until
            // the stall limit.
            if (got == 0) return fail("empty download body");
        }
        return {};
    };
    auto r = RunTimedTransfer(plan(), worker, report, deadline_, options_.stop);
    if (!r) return std::unexpected(explain(r.error()));
    return r;
}

tavro::Result<double> Client::UploadTest(const Server& server, const RateReport& report) const {
    const Limits& l = options_.limits;
    // Built once and only read afterwards, so all workers share the same body by reference.
    const net::HttpRequest request{
        .method = "POST",
        .url = server.url + "/upload",
        .headers = {{"Content-Type", "application/octet-stream"}},
        .body = uploadBody(std::max<std::size_t>(l.uploadChunk, 1))};
    auto worker = [&](std::atomic<std::uint64_t>& moved, std::stop_token stop) -> tavro::Result<> {
        net::ConnectionCache connection;
        net::HttpOptions o = httpOptions(l.warmup + l.duration + l.stall);
        o.connections = &connection;
        o.stop = stop;
        std::uint64_t sent = 0;
        o.progress = [&](std::uint64_t, std::uint64_t uploaded) {
            // The progress figure is a running total for the request, so only the growth is added:
            // totals of 3000 and then 5000 add 3000 and 2000.
            if (uploaded > sent) {
                moved.fetch_add(uploaded - sent, std::memory_order_relaxed);
                sent = uploaded;
            }
            return true;
        };
        while (!stop.stop_requested()) {
            // The next request counts from zero again; with the old total kept, its bytes would go
            // uncounted until they exceeded it.
            sent = 0;
            auto r = net::Perform(request, o);
            if (stop.stop_requested()) return {};
            if (!r) return std::unexpected(r.error());
            if (auto ok = expectSuccess(*r); !ok) return ok;
        }
        return {};
    };
    auto r = RunTimedTransfer(plan(), worker, report, deadline_, options_.stop);
    if (!r) return std::unexpected(explain(r.error()));
    return r;
}

}  // namespace tavro::speedtest
