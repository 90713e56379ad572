// The capture engine alone, for the namespace scenarios and the benchmark: opens the TUN device
// and the engine in the namespace it is started in, sends flows by address lists (DIRECT,
// REJECT, everything else PROXY) and takes commands on standard input, one per line:
//   proxy URL ADDR   register the split dispatcher around a tunnel proxy to ADDR
//   nodialer         unregister the dispatcher (new flows are refused)
//   stats            one JSON line: the engine's counters and open flows
//   connections      one JSON line: the live connection list
//   close ID         close one connection of the list
//   stop             stop the engine, print the open flows and socket count left, exit
// Options: --pki DIR (writes a throw-away CA and a server certificate for tunnel.test there, and
// trusts that CA), --direct CIDR, --reject CIDR (repeatable), --dns-echo (the virtual resolver
// echoes each message back).
#include <dirent.h>
#include <sys/socket.h>

#include <cstring>

#include <deque>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dns/packet_conn_manager.hpp"
#include "q9/ws_path.hpp"
#include "support/test_pki.hpp"
#include "tun/connections.hpp"
#include "tun/engine.hpp"
#include "tun/splited_proxy.hpp"
#include "tun/stack_factory_linux.hpp"

namespace asio = boost::asio;
using namespace tavro;

namespace {

struct Cidr {
    tun::IpAddr net;
    int bits = 0;
    std::string text;
    bool Contains(const tun::IpAddr& a) const {
        if (a.family != net.family) return false;
        int left = bits;
        for (std::size_t i = 0; i < a.size() && left > 0; ++i, left -= 8) {
            const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
            if ((a.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
        }
        return true;
    }
};

Cidr ParseCidr(const std::string& s) {
    auto slash = s.find('/');
    Cidr c;
    c.text = s;
    c.net = *tun::ParseIp(s.substr(0, slash));
    c.bits = slash == std::string::npos ? static_cast<int>(c.net.size() * 8) : std::stoi(s.substr(slash + 1));
    return c;
}

// The virtual resolver's stand-in: every message comes straight back from 198.18.0.2:53.
class EchoDns final : public net::DatagramConn {
  public:
    explicit EchoDns(asio::any_io_executor ex) : signal_(ex) {
        signal_.expires_at(asio::steady_timer::time_point::max());
    }
    asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
        while (queue_.empty()) {
            if (closed_) co_return fail("closed");
            co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto d = std::move(queue_.front());
        queue_.pop_front();
        const std::size_t n = std::min(d.size(), buf.size());
        std::copy_n(d.begin(), n, buf.begin());
        co_return Datagram{n, {asio::ip::make_address("198.18.0.2"), 53}};
    }
    asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> d,
                                                 const asio::ip::udp::endpoint&) override {
        queue_.emplace_back(d.begin(), d.end());
        signal_.cancel();
        co_return d.size();
    }
    void Close() override {
        closed_ = true;
        signal_.cancel();
    }

  private:
    asio::steady_timer signal_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool closed_ = false;
};

// Every open socket of the process, as "local>peer" (peer "-" when not connected).
std::vector<std::string> OpenSockets() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (ec || !target.string().starts_with("socket:")) continue;
        const int fd = std::stoi(e.path().filename().string());
        auto text = [fd](bool peer) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            auto* sa = reinterpret_cast<sockaddr*>(&ss);
            if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0)
                return std::string("-");
            auto ep = asio::ip::udp::endpoint();
            if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return std::to_string(ss.ss_family);
            std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, ep.capacity()));
            ep.resize(len);
            return ep.address().to_string() + ":" + std::to_string(ep.port());
        };
        out.push_back(text(false) + ">" + text(true));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Cidr> direct, reject;
    std::string pkiDir;
    bool dnsEcho = false;
    bool dnsManager = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--direct") direct.push_back(ParseCidr(next()));
        else if (a == "--reject") reject.push_back(ParseCidr(next()));
        else if (a == "--pki") pkiDir = next();
        else if (a == "--dns-echo") dnsEcho = true;
        // The real virtual resolver, its upstreams from the settings.
        else if (a == "--dns-manager") dnsManager = true;
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    log::InitFromEnvironment();
    std::string caPem;
    if (!pkiDir.empty()) caPem = test::MakeTestPki(pkiDir, "tunnel.test").caPem;

    auto& io = runtime::Io();
    tun::DialerSlot dialers;
    tun::ConnectionRegistry connections;
    tun::SplitDeps deps;
    deps.decide = [&](std::string_view ip) {
        rules::Explanation e;
        e.target = rules::Target::Proxy;
        auto addr = tun::ParseIp(ip);
        for (auto* list : {&reject, &direct}) {
            for (const auto& c : *list) {
                if (addr && c.Contains(*addr)) {
                    e.target = list == &direct ? rules::Target::Direct : rules::Target::Reject;
                    e.fallback = false;
                    e.ruleKind = "IP-CIDR";
                    e.section = c.text;
                    return e;
                }
            }
        }
        return e;
    };
    if (dnsEcho) {
        deps.newDnsConn = [&]() -> Result<std::shared_ptr<net::DatagramConn>> {
            return std::make_shared<EchoDns>(asio::make_strand(io));
        };
    }
    std::shared_ptr<dns::PacketConnManager> dnsSide;
    if (dnsManager) {
        auto upstreams = dns::UpstreamsFromSettings();
        if (!upstreams) {
            std::cout << "error " << upstreams.error().message << std::endl;
            return 1;
        }
        dns::PacketConnManager::Options o;
        o.upstreams = *upstreams;
        dnsSide = dns::PacketConnManager::New(io.get_executor(), std::move(o));
        deps.newDnsConn = [dnsSide] { return dnsSide->NewDNSPacketConn(); };
    }
    dialers.Set(std::make_shared<tun::SplitedProxy>(nullptr, deps));

    tun::LinuxStackFactory factory(io, dialers, &connections);
    auto device = factory.OpenDevice("utun777", 1350);
    if (!device) {
        std::cout << "error " << device.error().message << std::endl;
        return 1;
    }
    auto stack = factory.CreateStack(*device);
    if (!stack) {
        std::cout << "error " << stack.error().message << std::endl;
        return 1;
    }
    std::cout << "ready " << (*device)->Name() << std::endl;

    std::shared_ptr<q9::Proxy> proxy;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "proxy") {
            std::string url, addr;
            in >> url >> addr;
            q9::DialerOptions o = q9::DefaultDialerOptions();
            if (auto ctx = q9::NewTunnelTlsContext(caPem)) o.tls = *ctx;
            if (proxy) proxy->Close();  // the one it replaces would keep its paths open
            proxy = q9::NewProxy(url, {addr}, o);
            dialers.Set(std::make_shared<tun::SplitedProxy>(proxy, deps));
            std::cout << "ok" << std::endl;
        } else if (cmd == "nodialer") {
            dialers.Set(nullptr);
            std::cout << "ok" << std::endl;
        } else if (cmd == "stats" || cmd == "connections") {
            nlohmann::json j;
            if (cmd == "stats") {
                j["connections"] = connections.size();
                if (auto engine = factory.CurrentEngine()) {
                    const auto st = engine->Stats();
                    j["packets_in"] = st.packetsIn;
                    j["packets_out"] = st.packetsOut;
                    j["tcp_flows"] = st.tcpFlows;
                    j["udp_flows"] = st.udpFlows;
                    j["refused"] = st.refused;
                    j["open_flows"] = engine->OpenFlows();
                    for (std::size_t i = 0; i < st.dropped.size(); ++i) {
                        j["dropped"][std::string(tun::ToString(static_cast<tun::Drop>(i)))] =
                            st.dropped[i];
                    }
                }
            } else {
                j = nlohmann::json::array();
                for (const auto& c : connections.Snapshot()) {
                    j.push_back({{"id", c.id}, {"network", c.network}, {"source", c.source},
                                 {"destination", c.destination}, {"target", c.target},
                                 {"rule", c.rule}, {"upload", c.upload}, {"download", c.download}});
                }
            }
            std::cout << j.dump() << std::endl;
        } else if (cmd == "close") {
            std::uint64_t id = 0;
            in >> id;
            std::cout << (connections.Close(id) ? "ok" : "missing") << std::endl;
        } else if (cmd == "stop") {
            break;
        }
    }
    const std::size_t before = OpenSockets().size();
    (*stack)->Destroy();
    (*device)->Close();
    dialers.Set(nullptr);
    if (proxy) proxy->Close();
    // Sockets close on their strands right after the stop; give them a moment to get there.
    auto left = OpenSockets();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = OpenSockets();
    }
    nlohmann::json j{{"sockets_before", before}, {"sockets_left", left},
                     {"connections_left", connections.size()}};
    std::cout << "stopped " << j.dump() << std::endl;
    stack->reset();
    runtime::Shutdown();
    return 0;
}
