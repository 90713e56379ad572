// Throughput of the q9 tunnel against plain TLS between the same two processes: this one and the
// Go test server (tools/q9server). The tunnel cases CONNECT through the tunnel to the server's
// plain bulk listener; the baseline talks the same bulk protocol to its TLS listener directly.
// Every case moves TAVRO_BENCH_Q9_BYTES (default 1 GiB) over 1 or 16 streams, up or down, and
// reports MiB/s, this process's CPU seconds per GiB (getrusage) and, for the tunnel, the ratio to
// the baseline with the same stream count and direction.
//
//   build/release/bench/tavro_bench --benchmark_filter=Q9
//   TAVRO_BENCH_Q9_BYTES=268435456 build/release/bench/tavro_bench --benchmark_filter=Q9
// TAVRO_BENCH_Q9_THREADS sets the client's I/O threads (default 2, the service's pool here).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "q9/proxy.hpp"
#include "support/q9_server.hpp"
#include "support/test_pki.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tavro::Result;
using namespace tavro::q9;

constexpr std::size_t kChunk = 64 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::uint64_t totalBytes() {
    if (const char* v = std::getenv("TAVRO_BENCH_Q9_BYTES")) {
        auto n = std::strtoull(v, nullptr, 10);
        if (n > 0) return n;
    }
    return std::uint64_t{1} << 30;
}

const std::vector<std::uint8_t>& randomBlock() {
    static const std::vector<std::uint8_t> block = [] {
        std::vector<std::uint8_t> b(1 << 20);
        std::mt19937_64 rng(7);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    return block;
}

std::array<std::uint8_t, 9> request(char kind, std::uint64_t n) {
    std::array<std::uint8_t, 9> r{};
    r[0] = static_cast<std::uint8_t>(kind);
    for (int i = 0; i < 8; ++i) r[1 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return r;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One server per compression setting, one client I/O pool of two threads (what the service
// runs with on a two-core machine), one proxy per server.
struct World {
    std::filesystem::path dir;
    tavro::test::TestPki pki;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::vector<std::thread> threads;
    std::map<bool, std::unique_ptr<tavro::test::Q9ServerProcess>> servers;  // key: compression
    std::map<bool, std::shared_ptr<Proxy>> proxies;
    std::shared_ptr<asio::ssl::context> tls;
    std::string error;

    World() {
        tavro::log::SetLevel(tavro::log::Level::Warn);
        char tmpl[] = "/tmp/tavro-q9bench-XXXXXX";
        dir = mkdtemp(tmpl);
        pki = tavro::test::MakeTestPki(dir, "tunnel.test");
        int n = 2;
        if (const char* v = std::getenv("TAVRO_BENCH_Q9_THREADS"))
            n = std::clamp(std::atoi(v), 1, 8);
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
        auto ctx = NewTunnelTlsContext(pki.caPem);
        if (!ctx) {
            error = ctx.error().message;
            return;
        }
        tls = *ctx;
        for (bool compress : {true, false}) {
            std::vector<std::string> args{"-cert",     pki.certFile,  "-key",       pki.keyFile,
                                          "-user",     "dev:token",   "-listen",    "127.0.0.1:0",
                                          "-listen",   "127.0.0.1:0", "-bulk",      "127.0.0.1:0",
                                          "-bulk-tls", "127.0.0.1:0", "-ws-buffer", "65536"};
            if (!compress) args.push_back("-no-compression");
            auto s = tavro::test::Q9ServerProcess::Start(args, &error);
            if (!s) return;
            DialerOptions o;
            o.executor = io.get_executor();
            o.tls = tls;
            // What the fragment size costs: 4096 is what the client sends by default.
            if (const char* v = std::getenv("TAVRO_BENCH_Q9_FRAGMENT"))
                o.writeFragment =
                    std::clamp<std::size_t>(std::strtoul(v, nullptr, 10), 256, 1 << 20);
            proxies[compress] = NewProxy("q9wss://dev:token@tunnel.test", s->ListenAddrs(), o);
            servers[compress] = std::move(s);
        }
    }
    ~World() {
        for (auto& [c, p] : proxies) p->Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        servers.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io, std::move(a), asio::use_future).get();
    }
};

World& world() {
    static World w;
    return w;
}

struct Figures {
    double mibps = 0;
    double cpuPerGiB = 0;
    double serverCpuPerGiB = 0;
};

// CPU seconds of another process so far (user and system).
double processCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. after the name; utime and stime are the 14th and 15th of the line.
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the tunnel

asio::awaitable<Result<std::shared_ptr<MuxStream>>> dialBulk(std::shared_ptr<Proxy> p,
                                                             std::string addr) {
    auto colon = addr.rfind(':');
    Metadata m;
    m.network = Metadata::Network::TCP;
    m.dstIP = asio::ip::make_address(addr.substr(0, colon));
    m.dstPort = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
    m.targetAddr = addr;
    m.sourceAddr = "10.0.0.2:5555";
    co_return co_await p->DialContext(m);
}

asio::awaitable<Result<void>> tunnelTransfer(std::shared_ptr<MuxStream> st, bool upload,
                                             std::uint64_t n) {
    auto req = request(upload ? 'U' : 'D', n);
    if (auto w = co_await st->Write(req); !w) co_return std::unexpected(w.error());
    const auto& block = randomBlock();
    if (upload) {
        for (std::uint64_t off = 0; off < n;) {
            auto k = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - off));
            auto at = static_cast<std::size_t>(off % block.size());
            k = std::min(k, block.size() - at);
            auto w = co_await st->Write(std::span(block).subspan(at, k));
            if (!w) co_return std::unexpected(w.error());
            off += k;
        }
        std::uint8_t ans[8];
        for (std::size_t got = 0; got < sizeof ans;) {
            auto r = co_await st->Read(std::span(ans).subspan(got));
            if (!r) co_return std::unexpected(r.error());
            got += *r;
        }
    } else {
        std::vector<std::uint8_t> buf(kChunk);
        for (std::uint64_t got = 0; got < n;) {
            auto r = co_await st->Read(buf);
            if (!r) co_return std::unexpected(r.error());
            got += *r;
        }
    }
    co_return Result<void>{};
}

// ---- the baseline

using TlsStream = asio::ssl::stream<tcp::socket>;

asio::awaitable<Result<std::shared_ptr<TlsStream>>> dialTls(std::shared_ptr<asio::ssl::context> ctx,
                                                            std::string addr) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<TlsStream>(ex, *ctx);
    auto colon = addr.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                     static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    auto [cec] = co_await st->lowest_layer().async_connect(ep, kAwait);
    if (cec) co_return tavro::fail(cec.message());
    st->lowest_layer().set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(st->native_handle(), "tunnel.test");
    st->set_verify_mode(asio::ssl::verify_peer);
    st->set_verify_callback(asio::ssl::host_name_verification("tunnel.test"));
    auto [hec] = co_await st->async_handshake(asio::ssl::stream_base::client, kAwait);
    if (hec) co_return tavro::fail(hec.message());
    co_return st;
}

asio::awaitable<Result<void>> tlsTransfer(std::shared_ptr<TlsStream> st, bool upload,
                                          std::uint64_t n) {
    auto req = request(upload ? 'U' : 'D', n);
    auto [rec, rn] = co_await asio::async_write(*st, asio::buffer(req), kAwait);
    if (rec) co_return tavro::fail(rec.message());
    const auto& block = randomBlock();
    if (upload) {
        for (std::uint64_t off = 0; off < n;) {
            auto k = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - off));
            auto at = static_cast<std::size_t>(off % block.size());
            k = std::min(k, block.size() - at);
            auto [ec, w] =
                co_await asio::async_write(*st, asio::buffer(block.data() + at, k), kAwait);
            if (ec) co_return tavro::fail(ec.message());
            off += k;
        }
        std::uint8_t ans[8];
        auto [ec, r] = co_await asio::async_read(*st, asio::buffer(ans), kAwait);
        if (ec) co_return tavro::fail(ec.message());
    } else {
        std::vector<std::uint8_t> buf(kChunk);
        for (std::uint64_t got = 0; got < n;) {
            auto [ec, r] = co_await st->async_read_some(asio::buffer(buf), kAwait);
            if (ec) co_return tavro::fail(ec.message());
            got += r;
        }
    }
    co_return Result<void>{};
}

// ---- running a case

// Runs one transfer per stream at once; times the transfers only (dialling is outside).
template <class Transfer>
Result<Figures> measure(std::size_t streams, std::uint64_t total, pid_t server, Transfer transfer) {
    auto& w = world();
    std::vector<std::future<Result<void>>> futs;
    auto s0 = processCpuSeconds(server);
    auto c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < streams; ++i)
        futs.push_back(asio::co_spawn(w.io, transfer(i, total / streams), asio::use_future));
    std::optional<tavro::Error> err;
    for (auto& f : futs) {
        auto r = f.get();
        if (!r && !err) err = r.error();
    }
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto cpu = cpuSeconds() - c0;
    auto serverCpu = processCpuSeconds(server) - s0;
    if (err) return std::unexpected(*err);
    double moved = static_cast<double>(total / streams * streams);
    return Figures{moved / kMiB / secs, cpu / (moved / kGiB), serverCpu / (moved / kGiB)};
}

std::map<std::pair<int, bool>, Figures>& baselines() {
    static std::map<std::pair<int, bool>, Figures> m;
    return m;
}

Result<Figures> runPlain(std::size_t streams, bool upload) {
    auto& w = world();
    const auto addr = w.servers.at(true)->BulkTlsAddr();
    std::vector<std::shared_ptr<TlsStream>> conns;
    for (std::size_t i = 0; i < streams; ++i) {
        auto c = w.run(dialTls(w.tls, addr));
        if (!c) return std::unexpected(c.error());
        conns.push_back(*c);
    }
    auto r =
        measure(streams, totalBytes(), w.servers.at(true)->Pid(),
                [&](std::size_t i, std::uint64_t n) { return tlsTransfer(conns[i], upload, n); });
    if (r) baselines()[{static_cast<int>(streams), upload}] = *r;
    for (auto& c : conns)
        asio::post(w.io, [c] {
            boost::system::error_code ec;
            c->lowest_layer().close(ec);
        });
    return r;
}

void report(benchmark::State& state, const Figures& f) {
    state.counters["MiB/s"] = f.mibps;
    state.counters["cpu_s_per_GiB"] = f.cpuPerGiB;
    state.counters["server_cpu_s_per_GiB"] = f.serverCpuPerGiB;
    double load[3] = {};
    if (getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
}

// Args: streams, upload (0/1).
void BM_Q9BulkPlainTls(benchmark::State& state) {
    auto& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    auto streams = static_cast<std::size_t>(state.range(0));
    bool upload = state.range(1) != 0;
    for (auto _ : state) {
        auto r = runPlain(streams, upload);
        if (!r) return state.SkipWithError(r.error().message.c_str());
        report(state, *r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(totalBytes()));
}

// Args: streams, upload (0/1), compression offered and accepted (0/1).
void BM_Q9BulkTunnel(benchmark::State& state) {
    auto& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    auto streams = static_cast<std::size_t>(state.range(0));
    bool upload = state.range(1) != 0;
    bool compress = state.range(2) != 0;
    auto key = std::pair{static_cast<int>(streams), upload};
    // Outside the timed loop: a filtered run still gets its baseline.
    if (!baselines().contains(key)) {
        auto b = runPlain(streams, upload);
        if (!b) return state.SkipWithError(b.error().message.c_str());
    }
    auto proxy = w.proxies.at(compress);
    const auto addr = w.servers.at(compress)->BulkAddr();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::shared_ptr<MuxStream>> sts;
        for (std::size_t i = 0; i < streams; ++i) {
            auto s = w.run(dialBulk(proxy, addr));
            if (!s) return state.SkipWithError(s.error().message.c_str());
            sts.push_back(*s);
        }
        state.ResumeTiming();
        auto r = measure(
            streams, totalBytes(), w.servers.at(compress)->Pid(),
            [&](std::size_t i, std::uint64_t n) { return tunnelTransfer(sts[i], upload, n); });
        if (!r) return state.SkipWithError(r.error().message.c_str());
        report(state, *r);
        auto& base = baselines()[key];
        state.counters["plain_MiB/s"] = base.mibps;
        state.counters["plain_cpu_s_per_GiB"] = base.cpuPerGiB;
        state.counters["ratio"] = r->mibps / base.mibps;
        for (auto& s : sts) (void)w.run(s->Close());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(totalBytes()));
}

long heapBytes() {
    return static_cast<long>(mallinfo2().uordblks);
}

long rssBytes() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Memory of idle open streams: heap in use (all arenas) and resident size, before and after
// opening them, divided by their number. Arg: streams.
void BM_Q9IdleStreamMemory(benchmark::State& state) {
    auto& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    auto n = static_cast<std::size_t>(state.range(0));
    auto proxy = w.proxies.at(false);
    const auto addr = w.servers.at(false)->BulkAddr();
    for (auto _ : state) {
        // The session and its paths exist before the count starts.
        auto warm = w.run(dialBulk(proxy, addr));
        if (!warm) return state.SkipWithError(warm.error().message.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        malloc_trim(0);
        auto h0 = heapBytes();
        auto r0 = rssBytes();
        std::vector<std::shared_ptr<MuxStream>> sts;
        for (std::size_t i = 0; i < n; ++i) {
            auto s = w.run(dialBulk(proxy, addr));
            if (!s) return state.SkipWithError(s.error().message.c_str());
            sts.push_back(*s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto h1 = heapBytes();
        auto r1 = rssBytes();
        state.counters["heap_B_per_stream"] = static_cast<double>(h1 - h0) / static_cast<double>(n);
        state.counters["rss_B_per_stream"] = static_cast<double>(r1 - r0) / static_cast<double>(n);
        for (auto& s : sts) (void)w.run(s->Close());
        (void)w.run((*warm)->Close());
    }
}

BENCHMARK(BM_Q9BulkPlainTls)
    ->ArgsProduct({{1, 16}, {0, 1}})
    ->ArgNames({"streams", "upload"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q9BulkTunnel)
    ->ArgsProduct({{1, 16}, {0, 1}, {0, 1}})
    ->ArgNames({"streams", "upload", "compress"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q9IdleStreamMemory)
    ->Arg(1000)
    ->ArgNames({"streams"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
