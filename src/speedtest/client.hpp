// The speed-test service client, over the one HTTP client in net/. The contract it expects of
// a server is in docs/speedtest.md: a server list at <base>/servers.json, and on each server
// /ping, /download and /upload. Every request is bounded, and so is the whole test.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "speedtest/limits.hpp"
#include "speedtest/server.hpp"
#include "speedtest/stats.hpp"
#include "speedtest/timed_transfer.hpp"

namespace tavro::speedtest {

struct ClientOptions {
    std::string baseUrl;  // the speed-test endpoint; no trailing slash needed
    // Every connection bound to the physical interface, so the test bypasses the tunnel.
    bool direct = false;
    Limits limits;
    std::stop_token stop;
};

struct PingResult {
    Duration latency{0};  // median
    Duration jitter{0};
};

class Client {
  public:
    Client(ClientOptions options, const Deadline& deadline);

    // <base>/client.json: what the endpoint sees of the caller. Informational only.
    tavro::Result<json> FetchUserInfo() const;
    tavro::Result<std::vector<Server>> FetchServers() const;
    // The servers whose id is listed; when none matches (or no id is given), the one with the
    // lowest latency among the first candidates of the list. Fails only for an empty list.
    tavro::Result<std::vector<Server>> FindServer(const std::vector<Server>& servers,
                                                  const std::vector<std::int64_t>& ids) const;
    tavro::Result<PingResult> PingTest(const Server& server) const;
    // Rates in bytes per second; `report` gets the rate so far while the transfer runs.
    tavro::Result<double> DownloadTest(const Server& server, const RateReport& report) const;
    tavro::Result<double> UploadTest(const Server& server, const RateReport& report) const;

  private:
    net::HttpOptions httpOptions(std::chrono::milliseconds limit) const;
    // One bounded exchange whose answer must be 2xx.
    tavro::Result<net::HttpResponse> get(const std::string& url, std::chrono::milliseconds limit,
                                         net::ConnectionCache* connections = nullptr) const;
    // `count` timed pings on one connection, after one that opens it.
    tavro::Result<std::vector<Duration>> ping(const Server& server, int count,
                                              std::chrono::milliseconds limit) const;
    TransferPlan plan() const;
    // Failures past the test's deadline say so, whatever the transfer reported.
    Error explain(const Error& e) const;

    ClientOptions options_;
    Deadline deadline_;
};

}  // namespace tavro::speedtest
