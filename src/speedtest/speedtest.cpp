/*
 * Runs one speed test from start to finish on the calling thread: fetch the list, choose a server,
 * ping, download, upload. Each step fills its part of a single result before the next begins, and
 * progress is reported around it. The first failing step ends the run through one helper that
 * returns the result as filled so far; only the client information request may fail without
 * effect.
 */
#include "speedtest/speedtest.hpp"

#include <charconv>
#include <vector>

#include "speedtest/client.hpp"
#include "speedtest/stages.hpp"

namespace tavro::speedtest {
namespace {

// Decimal text as an id; anything that does not parse (or has trailing text) is 0.
std::int64_t parseId(const std::string& text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both checks are needed: "12a" parses as 12 but stops before the end, while an empty or
    // overflowing text sets the error code.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

}  // namespace

Result TestWithServerID(bool forceDirect, const std::string& serverID, const Progress& progress,
                        const TestSetup& setup) {
    using Clock = std::chrono::steady_clock;
    Result result;
    result.ForcedDirect = forceDirect;
    const auto start = Clock::now();
    // Starts before the first request, so fetching the list and choosing a server use up the same
    // budget as the transfers.
    const Deadline deadline(setup.limits.total);
    auto report = [&](Stage s, double speed = 0) {
        if (!progress) return;
        // The name is empty until a server is chosen, so the ping stage, whose message shows it,
        // must be reported after that.
        Step step = Describe(s, result.ServerName);
        progress(step.stage, step.message, step.percentage, speed);
    };
    // Success keeps its default of false and TestDuration stays 0, as both are set only after the
    // last step.
    auto failed = [&](Error e) {
        result.Error = std::move(e);
        return result;
    };

    report(serverID.empty() ? Stage::kFindingServer : Stage::kConnectingServer);
    Client client({.baseUrl = setup.baseUrl,
                   .direct = forceDirect,
                   .limits = setup.limits,
                   .stop = setup.stop},
                  deadline);
    (void)client.FetchUserInfo();
    auto servers = client.FetchServers();
    if (!servers) return failed(wrap("failed to fetch servers", servers.error()));

    std::vector<std::int64_t> ids;
    if (!serverID.empty()) ids.push_back(parseId(serverID));
    auto chosen = client.FindServer(*servers, ids);
    if (!chosen || chosen->empty()) {
        return failed(serverID.empty() ? Error("no servers available")
                                       : Error(fmt::format("server not found: {}", serverID)));
    }
    const Server& server = chosen->front();
    result.ServerName = server.name;
    result.ServerID = std::to_string(server.id);

    report(Stage::kPing);
    auto ping = client.PingTest(server);
    if (!ping) return failed(wrap("ping test failed", ping.error()));
    result.Latency = ping->latency;
    result.Jitter = ping->jitter;

    report(Stage::kDownload);
    // RunTimedTransfer calls this back on the current thread, not on a worker, so report can read
    // result without a lock.
    auto down = client.DownloadTest(server, [&](double bps) { report(Stage::kDownloading, Mbps(bps)); });
    if (!down) return failed(wrap("download test failed", down.error()));
    result.DownloadSpeed = Mbps(*down);
    report(Stage::kDownloaded, result.DownloadSpeed);

    report(Stage::kUpload);
    auto up = client.UploadTest(server, [&](double bps) { report(Stage::kUploading, Mbps(bps)); });
    if (!up) return failed(wrap("upload test failed", up.error()));
    result.UploadSpeed = Mbps(*up);
    report(Stage::kUploaded, result.UploadSpeed);

    result.TestDuration = Clock::now() - start;
    result.Success = true;
    report(Stage::kComplete);
    return result;
}

}  // namespace tavro::speedtest
