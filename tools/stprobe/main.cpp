// stprobe: runs the service's speed test by hand, on the service's own speed-test code.
//
//   stprobe [--url BASE] [--server-id ID] [--direct [--interface NAME]]
//       a whole test; prints each progress report, then the complete event's data as JSON.
//   stprobe [--url BASE] --server-id ID --download-only [--connections N] [--warmup-ms MS]
//           [--duration-ms MS]
//       only the download test against that server; prints {"bytes_per_second", "cpu_seconds",
//       "seconds"} (process CPU time spent in the test) as JSON.
//
// BASE defaults to the setting TAVRO_SPEEDTEST_URL. --direct binds every connection to the
// physical interface as the service's forced-direct test does; --interface names that interface
// (otherwise none is bound: the direct dialer has not been told of one). Exit status 0 on success,
// 1 on a failed test, 2 on bad usage.
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "control/handlers_speedtest.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/direct_dialer.hpp"
#include "speedtest/client.hpp"
#include "speedtest/speedtest.hpp"

using namespace tavro;

namespace {

constexpr const char* kUsage =
    "usage: stprobe [--url BASE] [--server-id ID] [--direct [--interface NAME]]\n"
    "       stprobe [--url BASE] --server-id ID --download-only [--connections N]\n"
    "               [--warmup-ms MS] [--duration-ms MS]\n";

class StderrSink : public log::Sink {
  public:
    void write(std::string_view line) override { (void)!::write(2, line.data(), line.size()); }
};

struct Options {
    std::string url = settings::Get(settings::kSpeedtestUrl);
    std::string serverId, interface;
    bool direct = false, downloadOnly = false;
    speedtest::Limits limits;
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto ms = [&](std::chrono::milliseconds& out) {
            const char* v = value();
            if (v != nullptr) out = std::chrono::milliseconds(std::stoll(v));
            return v != nullptr;
        };
        if (a == "--direct") {
            o.direct = true;
        } else if (a == "--download-only") {
            o.downloadOnly = true;
        } else if (a == "--url" || a == "--server-id" || a == "--interface") {
            const char* v = value();
            if (v == nullptr) return false;
            (a == "--url" ? o.url : a == "--server-id" ? o.serverId : o.interface) = v;
        } else if (a == "--connections") {
            const char* v = value();
            if (v == nullptr) return false;
            o.limits.connections = std::stoi(v);
        } else if (a == "--warmup-ms") {
            if (!ms(o.limits.warmup)) return false;
        } else if (a == "--duration-ms") {
            if (!ms(o.limits.duration)) return false;
        } else {
            return false;
        }
    }
    return !(o.downloadOnly && o.serverId.empty());
}

int downloadOnly(const Options& o) {
    speedtest::Limits l = o.limits;
    l.total = l.warmup + l.duration + std::chrono::seconds(30);
    speedtest::Deadline deadline(l.total);
    speedtest::Client client({.baseUrl = o.url, .direct = o.direct, .limits = l, .stop = {}}, deadline);
    auto servers = client.FetchServers();
    if (!servers) {
        std::cerr << "failed to fetch servers: " << servers.error().message << "\n";
        return 1;
    }
    auto chosen = client.FindServer(*servers, {std::stoll(o.serverId)});
    if (!chosen || chosen->empty()) return 1;
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto rate = client.DownloadTest(chosen->front(), {});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    if (!rate) {
        std::cerr << "download test failed: " << rate.error().message << "\n";
        return 1;
    }
    std::cout << Dump(json{{"bytes_per_second", *rate}, {"cpu_seconds", cpu}, {"seconds", seconds}})
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::cerr << kUsage;
        return 2;
    }
    log::SetSink(std::make_shared<StderrSink>());
    if (!o.interface.empty()) {
        unsigned index = if_nametoindex(o.interface.c_str());
        if (index == 0) {
            std::cerr << "no interface " << o.interface << "\n";
            return 2;
        }
        net::SetDirectDialInterface(static_cast<int>(index), o.interface);
    }
    if (o.downloadOnly) return downloadOnly(o);
    auto progress = [&o](std::string_view stage, std::string_view message, int pct, double speed) {
        std::cout << Dump(control::SpeedtestProgressData(stage, message, pct, speed, o.direct))
                  << std::endl;
    };
    speedtest::Result r = speedtest::TestWithServerID(o.direct, o.serverId, progress,
                                                      {.baseUrl = o.url, .limits = o.limits, .stop = {}});
    std::cout << Dump(control::SpeedtestCompleteData(r)) << "\n";
    return r.Success ? 0 : 1;
}
