/*
 * Launches the Go test server as a child process and turns its start-up output into addresses that
 * tests can dial. Start spawns the child, waits for the ready line, then parses the text collected
 * until then into the listen, admin and bulk fields. ListenPort and Stats work from those parsed
 * fields, so they need an object that Start returned. The destructor ends the child, also on the
 * path where start-up failed.
 */
#include "support/q9_server.hpp"

#include <chrono>
#include <filesystem>

#include "support/child_process.hpp"
#include "support/ws_client.hpp"

namespace tavro::test {
namespace {

std::uint16_t portOf(const std::string& addr) {
    auto colon = addr.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
}

}  // namespace

std::unique_ptr<Q9ServerProcess> Q9ServerProcess::Start(const std::vector<std::string>& args,
                                                        std::string* why) {
#ifndef TAVRO_Q9SERVER_BINARY
    if (why) *why = "the q9 test server was not built (no Go toolchain; run scripts/setup)";
    return nullptr;
#else
    const std::string binary = TAVRO_Q9SERVER_BINARY;
    if (!std::filesystem::exists(binary)) {
        if (why) *why = "q9 test server binary missing: " + binary;
        return nullptr;
    }
    // Port 0 lets the system pick a free port, so the real one has to be read back from the
    // output.
    std::vector<std::string> argv{binary, "-watch-stdin", "-admin", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Lines up to "ready": "listen ADDR"..., "admin ADDR", "bulk ADDR", "bulk-tls ADDR".
    auto ready = [](const std::string& text) { return text.find("ready\n") != std::string::npos; };
    std::unique_ptr<Q9ServerProcess> p(new Q9ServerProcess());
    p->child_ = SpawnChild(std::move(argv), ready, std::chrono::seconds(20));
    const std::string& text = p->child_.output;
    if (!ready(text)) {
        if (why) *why = "q9 test server did not start: " + text;
        return nullptr;  // the destructor ends the child
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        // The space in each prefix matters: "bulk " does not match a "bulk-tls " line.
        if (line.rfind("listen ", 0) == 0) p->listen_.push_back(line.substr(7));
        if (line.rfind("admin ", 0) == 0) p->adminPort_ = portOf(line.substr(6));
        if (line.rfind("bulk ", 0) == 0) p->bulk_ = line.substr(5);
        if (line.rfind("bulk-tls ", 0) == 0) p->bulkTls_ = line.substr(9);
    }
    return p;
#endif
}

Q9ServerProcess::~Q9ServerProcess() {
    EndChild(child_);
}

std::uint16_t Q9ServerProcess::ListenPort(std::size_t i) const { return portOf(listen_.at(i)); }

std::string Q9ServerProcess::Stats() const {
    return HttpRequest(adminPort_, "GET", "/stats").body;
}

}  // namespace tavro::test
