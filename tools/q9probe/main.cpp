// q9probe: a diagnostic client of the q9 tunnel, on the service's own tunnel code.
//
//   q9probe --tunnel URL [--addr HOST:PORT]... [--ca FILE] [--stats] [-v] connect HOST:PORT
//       relays standard input and output through one tunnel stream (like nc); exits when both
//       directions are done.
//   q9probe --tunnel URL ... udp HOST:PORT
//       sends each line of standard input as one datagram through a UDP association and prints
//       each reply on its own line.
//   q9probe --tunnel URL ... --streams N --bytes M connect HOST:PORT
//       N parallel streams each send M bytes to an echo target and read them back; prints the
//       throughput.
//
// The server addresses default to the URL's host and port (443 when none). The certificate
// authorities are those of the service (its own authority and the files of Q9_ZARUDADER_CA),
// plus --ca. Exit status 0 on success, 1 on a tunnel error (printed as the client's error text),
// 2 on bad usage.
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "entry/ca_pool.hpp"
#include "net/direct_dialer.hpp"
#include "net/interface.hpp"
#include "net/watcher.hpp"
#include "q9/proxy.hpp"

namespace asio = boost::asio;
using namespace tavro;

namespace {

constexpr const char* kUsage =
    "usage: q9probe --tunnel URL [--addr HOST:PORT]... [--ca FILE] [--stats] [-v] connect "
    "HOST:PORT\n"
    "       q9probe --tunnel URL [options] udp HOST:PORT\n"
    "       q9probe --tunnel URL [options] --streams N --bytes M connect HOST:PORT\n";

class StderrSink : public log::Sink {
  public:
    void write(std::string_view line) override { (void)!::write(2, line.data(), line.size()); }
};

struct Options {
    std::string tunnel, ca, command, target;
    std::vector<std::string> addrs;
    bool stats = false, verbose = false;
    long long streams = 0, bytes = 0;
};

template <class T>
T Run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::Io(), std::move(a), asio::use_future).get();
}

// "host:port" of the tunnel URL itself, the default server address.
std::string urlAddress(const std::string& url) {
    auto sep = url.find("://");
    auto rest = sep == std::string::npos ? url : url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    return q9::normalizeAddr(rest);
}

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return failf("cannot read {}", path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<q9::Metadata> flowTo(q9::Metadata::Network n, const std::string& target) {
    auto hp = net::splitHostPort(target);
    if (!hp) return std::nullopt;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->first, ec);
    q9::Metadata m;
    m.network = n;
    if (!ec) m.dstIP = ip;
    try {
        auto port = std::stoi(hp->second);
        if (port < 0 || port > 65535) return std::nullopt;
        m.dstPort = static_cast<std::uint16_t>(port);
    } catch (...) {
        return std::nullopt;
    }
    m.targetAddr = target;
    m.sourceAddr = "0.0.0.0:0";
    return m;
}

asio::awaitable<Result<void>> writeAll(q9::MuxStream& st, std::span<const std::uint8_t> data) {
    auto w = co_await st.Write(data);
    if (!w) co_return std::unexpected(w.error());
    co_return Result<void>{};
}

// stdin → stream on a plain thread (standard input may be a file, which no reactor can wait
// on); stream → stdout on the I/O pool.
int runConnect(std::shared_ptr<q9::MuxStream> st) {
    std::atomic<bool> failed{false};
    auto out = asio::co_spawn(
        runtime::Io(),
        [st, &failed]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(64 * 1024);
            for (;;) {
                auto r = co_await st->Read(buf);
                if (!r) {
                    if (!r.error().is(q9::MuxErrc::Eof)) {
                        std::cerr << "q9probe: " << r.error().message << "\n";
                        failed = true;
                    }
                    co_return;
                }
                if (std::fwrite(buf.data(), 1, *r, stdout) != *r) co_return;
                std::fflush(stdout);
            }
        },
        asio::use_future);
    std::thread in([st, &failed] {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto n = ::read(0, buf.data(), buf.size());
            if (n <= 0) break;
            auto w = Run(writeAll(*st, std::span(buf).first(static_cast<std::size_t>(n))));
            if (!w) {
                std::cerr << "q9probe: " << w.error().message << "\n";
                failed = true;
                return;
            }
        }
        Run([st]() -> asio::awaitable<Result<void>> { co_return co_await st->CloseWrite(); }());
    });
    out.get();
    // The far side ended first: standard input no longer matters.
    in.detach();
    return failed ? 1 : 0;
}

int runUdp(const std::shared_ptr<q9::streamToPacketConnAdapter>& udp) {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto datagram = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        auto w = Run(udp->WriteTo(datagram));
        if (!w) {
            std::cerr << "q9probe: " << w.error().message << "\n";
            return 1;
        }
        std::vector<std::uint8_t> buf(65536);
        auto r = Run(udp->ReadFrom(buf));
        if (!r) {
            std::cerr << "q9probe: " << r.error().message << "\n";
            return 1;
        }
        std::cout << std::string(reinterpret_cast<const char*>(buf.data()), r->n) << std::endl;
    }
    Run(udp->Close());
    return 0;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// N streams each write M bytes to an echo target and read them back, both directions at once.
int runThroughput(const std::shared_ptr<q9::Proxy>& proxy, const q9::Metadata& flow, long long n,
                  long long m) {
    std::vector<std::shared_ptr<q9::MuxStream>> streams;
    for (long long i = 0; i < n; ++i) {
        auto st = Run(proxy->DialContext(flow));
        if (!st) {
            std::cerr << "q9probe: " << st.error().message << "\n";
            return 1;
        }
        streams.push_back(*st);
    }
    auto total = static_cast<std::uint64_t>(m);
    auto start = std::chrono::steady_clock::now();
    auto cpu0 = cpuSeconds();
    std::vector<std::future<Result<void>>> done;
    for (auto& st : streams) {
        done.push_back(asio::co_spawn(
            runtime::Io(),
            [st, total]() -> asio::awaitable<Result<void>> {
                std::vector<std::uint8_t> chunk(32 * 1024);
                for (std::size_t i = 0; i < chunk.size(); ++i)
                    chunk[i] = static_cast<std::uint8_t>(i * 7);
                for (std::uint64_t sent = 0; sent < total;) {
                    auto k = static_cast<std::size_t>(
                        std::min<std::uint64_t>(chunk.size(), total - sent));
                    auto w = co_await writeAll(*st, std::span(chunk).first(k));
                    if (!w) co_return w;
                    sent += k;
                }
                co_return Result<void>{};
            },
            asio::use_future));
        done.push_back(asio::co_spawn(
            runtime::Io(),
            [st, total]() -> asio::awaitable<Result<void>> {
                std::vector<std::uint8_t> buf(64 * 1024);
                for (std::uint64_t got = 0; got < total;) {
                    auto r = co_await st->Read(buf);
                    if (!r) co_return std::unexpected(r.error());
                    got += *r;
                }
                co_return Result<void>{};
            },
            asio::use_future));
    }
    int rc = 0;
    for (auto& f : done) {
        auto r = f.get();
        if (!r && rc == 0) {
            std::cerr << "q9probe: " << r.error().message << "\n";
            rc = 1;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double mib = static_cast<double>(total) * static_cast<double>(n) / (1024.0 * 1024.0);
    std::printf("%lld streams x %lld bytes echoed in %.3f s: %.1f MiB/s each way, %.2f CPU s\n", n,
                m, secs, mib / secs, cpuSeconds() - cpu0);
    for (auto& st : streams)
        Run([st]() -> asio::awaitable<Result<void>> { co_return co_await st->Close(); }());
    return rc;
}

void printStats(const std::shared_ptr<q9::Proxy>& proxy) {
    auto impl = proxy->dialer().impl();
    auto conn = impl ? impl->CurrentConn() : nullptr;
    if (!conn) {
        std::cerr << "no session\n";
        return;
    }
    auto st = Run(conn->Stats());
    std::cerr << "session " << impl->SessionID() << ": " << st.ActivePaths << " active of "
              << st.TotalPaths << " paths\n";
    for (auto& p : st.Paths) {
        std::cerr << fmt::format(
            "  path#{} {} {} state={} rtt={:.1f}ms score={:.2f} read={} written={}\n", p.ID,
            p.Remote, p.HasValidRTT ? "measured" : "unmeasured", p.State,
            std::chrono::duration<double, std::milli>(p.RTT).count(), p.Score, p.BytesRead,
            p.BytesWritten);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        std::optional<std::string> v;
        if (a == "--tunnel" && (v = value())) {
            o.tunnel = *v;
        } else if (a == "--addr" && (v = value())) {
            o.addrs.push_back(*v);
        } else if (a == "--ca" && (v = value())) {
            o.ca = *v;
        } else if (a == "--streams" && (v = value())) {
            o.streams = std::atoll(v->c_str());
        } else if (a == "--bytes" && (v = value())) {
            o.bytes = std::atoll(v->c_str());
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "-v") {
            o.verbose = true;
        } else if ((a == "connect" || a == "udp") && i + 1 < args.size() && o.command.empty()) {
            o.command = a;
            o.target = args[++i];
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (o.tunnel.empty() || o.command.empty() || ((o.streams > 0) != (o.bytes > 0)) ||
        (o.streams > 0 && o.command != "connect") || o.streams < 0 || o.bytes < 0) {
        std::cerr << kUsage;
        return 2;
    }
    log::SetSink(std::make_shared<StderrSink>());
    log::SetLevel(o.verbose ? log::Level::Debug : log::Level::Error);
    // Like the service: tunnel sockets are bound to the physical interface. A probe is over
    // long before the network could change, so the watcher only supplies today's interface.
    net::Watcher watcher(net::DefaultInterfaceSource());
    net::InitDirectDial(watcher, net::DefaultInterfaceSource());

    q9::DialerOptions dopts = q9::DefaultDialerOptions();
    if (!o.ca.empty()) {
        auto pem = readFile(o.ca);
        if (!pem) {
            std::cerr << "q9probe: " << pem.error().message << "\n";
            return 2;
        }
        auto ctx = q9::NewTunnelTlsContext(entry::GetCaPool()->PemBundle() + "\n" + *pem);
        if (!ctx) {
            std::cerr << "q9probe: " << ctx.error().message << "\n";
            return 2;
        }
        dopts.tls = *ctx;
    }
    if (o.addrs.empty()) o.addrs.push_back(urlAddress(o.tunnel));
    auto proxy = q9::NewProxy(o.tunnel, o.addrs, dopts);

    auto network = o.command == "udp" ? q9::Metadata::Network::UDP : q9::Metadata::Network::TCP;
    auto flow = flowTo(network, o.target);
    if (!flow || !flow->dstIP) {
        std::cerr << "q9probe: invalid target " << o.target << " (an IP address and port)\n";
        return 2;
    }
    int rc = 0;
    if (o.streams > 0) {
        rc = runThroughput(proxy, *flow, o.streams, o.bytes);
    } else if (network == q9::Metadata::Network::TCP) {
        auto st = Run(proxy->DialContext(*flow));
        if (!st) {
            std::cerr << "q9probe: " << st.error().message << "\n";
            rc = 1;
        } else {
            rc = runConnect(*st);
        }
    } else {
        auto udp = Run(proxy->DialUDP(*flow));
        if (!udp) {
            std::cerr << "q9probe: " << udp.error().message << "\n";
            rc = 1;
        } else {
            rc = runUdp(*udp);
        }
    }
    if (o.stats) printStats(proxy);
    proxy->Close();
    std::fflush(stdout);
    // Threads may still sit in reads; the process ends here.
    std::_Exit(rc);
}
