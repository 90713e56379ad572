// The virtual resolver served on a loopback UDP port, the way the capture engine would hand it
// DNS flows: one endpoint per client address. The direct upstream is TAVRO_DIRECT_DNS and every
// name goes direct (the rule set's fallback), so a load generator can compare it with the
// upstream alone.
//
//   dns_harness --listen 127.0.0.1:PORT   prints "ready", serves until stdin closes
//   dns_harness --learned N               prints the heap bytes per learned address
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "dns/learned_book.hpp"
#include "dns/packet_conn_manager.hpp"
#include "rules/rule_set.hpp"
#include "support/own_rules.hpp"

using namespace tavro;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Replaces the process's rules with a set that has no rule of its own, only a Direct fallback.
// Both modes call it before they build a book or a manager, so no name is matched against a user's
// rules.
void installDirectRules() {
    (void)testing::InstallOwnRules(std::make_shared<rules::RuleSet>(
        rules::RuleConfig{"bench", "bench", "", rules::Target::Direct}));
}

// Measures heap growth around the loop alone. The first reading is taken once the rules and the
// empty book exist, so their fixed cost stays out of the per-entry figure.
int measureLearned(std::size_t n) {
    installDirectRules();
    dns::LearnedBook book(dns::LearnedBook::RulesSink(), dns::LearnLimits{n + 1, 1, std::chrono::seconds(0)});
    const auto before = ::mallinfo2().uordblks;
    for (std::size_t i = 0; i < n; ++i) {
        // Spreads the low 24 bits of i over three octets, so addresses stay distinct up to
        // 16777216 entries: i = 70000 gives 10.1.17.112.
        const std::string ip = "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                               "." + std::to_string(i & 255);
        book.Learn({{ip}, {}}, true, 300);
    }
    const auto after = ::mallinfo2().uordblks;
    std::cout << "learned " << book.Addresses() << " bytes " << (after - before) << " per-entry "
              << double(after - before) / double(n) << std::endl;
    return 0;
}

// Receives every client's queries on one socket and passes each to that client's own conn, while a
// separate task per client carries answers back. The map has no lock because this loop and the
// reply tasks all run on the one thread that runs the io_context.
asio::awaitable<void> serve(udp::socket& sock, std::shared_ptr<dns::PacketConnManager> manager) {
    std::map<udp::endpoint, std::shared_ptr<net::DatagramConn>> conns;
    std::vector<std::uint8_t> buf(65535);
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // An unseen client gets a null entry here, which is what marks it as new below. A client
        // whose reply task has ended was erased, so its next datagram opens a fresh conn.
        auto& conn = conns[from];
        if (!conn) {
            auto made = manager->NewDNSPacketConn();
            if (!made) {
                std::cerr << made.error().message << "\n";
                co_return;
            }
            conn = *made;
            // The endpoint is copied into the task because the next receive overwrites from, and
            // replies would otherwise go to whichever client wrote last.
            asio::co_spawn(sock.get_executor(),
                           [&sock, c = conn, to = from, &conns]() -> asio::awaitable<void> {
                               std::vector<std::uint8_t> out(65535);
                               for (;;) {
                                   auto d = co_await c->ReadFrom(out);
                                   if (!d) break;
                                   // A failed send comes back as a value that is ignored, so one
                                   // lost answer doesn't end the client's task.
                                   co_await sock.async_send_to(asio::buffer(out.data(), d->size), to,
                                                               asio::as_tuple(asio::use_awaitable));
                               }
                               c->Close();
                               // Comparing the pointer makes the task remove its own conn only,
                               // never another stored under the same endpoint.
                               if (auto it = conns.find(to); it != conns.end() && it->second == c)
                                   conns.erase(it);
                           },
                           asio::detached);
        }
        (void)co_await conn->WriteTo(std::span(buf).first(n), from);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Quiet unless asked: a log line per query would be what the benchmark measures.
    const char* level = std::getenv("_Q9_LOG_LEVEL");
    log::SetLogLevel(level != nullptr ? level : "warn");
    std::string listen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--learned" && i + 1 < argc) return measureLearned(std::stoul(argv[++i]));
        if (a == "--listen" && i + 1 < argc) listen = argv[++i];
    }
    auto at = dns::ParseUpstream(listen, 53);
    if (!at) {
        std::cerr << "usage: dns_harness --listen IP:PORT | --learned N\n";
        return 2;
    }
    installDirectRules();
    auto upstreams = dns::UpstreamsFromSettings();
    if (!upstreams) {
        std::cerr << upstreams.error().message << "\n";
        return 1;
    }
    asio::io_context io;
    // Keeps run() from returning if serve ends early, so the process still lasts until stdin
    // closes.
    auto work = asio::make_work_guard(io);
    dns::PacketConnManager::Options o;
    o.upstreams = *upstreams;
    auto manager = dns::PacketConnManager::New(io.get_executor(), o);
    udp::socket sock(io, *at);
    asio::co_spawn(io, serve(sock, manager), asio::detached);
    std::thread runner([&] { io.run(); });
    // Printed after the bind, so queries sent from now on queue in the socket; with port 0 it
    // shows the port the system picked.
    std::cout << "ready " << sock.local_endpoint().port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    manager->Close();
    asio::post(io, [&] { sock.close(); });
    work.reset();
    io.stop();
    runner.join();
    return 0;
}
