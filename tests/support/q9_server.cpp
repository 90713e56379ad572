#include "support/q9_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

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
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        if (why) *why = "pipe failed";
        return nullptr;
    }
    std::vector<std::string> argv{binary, "-watch-stdin", "-admin", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Built before the fork: the child of a process with other threads must not allocate (a
    // lock another thread held at the fork stays locked in the child, which then hangs).
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(binary.c_str(), cargv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::unique_ptr<Q9ServerProcess> p(new Q9ServerProcess());
    p->pid_ = pid;
    p->stdinFd_ = in[1];

    // Lines up to "ready": "listen ADDR"..., "admin ADDR", "bulk ADDR", "bulk-tls ADDR".
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find("ready\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        auto n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (text.find("ready\n") == std::string::npos) {
        if (why) *why = "q9 test server did not start: " + text;
        return nullptr;  // the destructor ends the child
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("listen ", 0) == 0) p->listen_.push_back(line.substr(7));
        if (line.rfind("admin ", 0) == 0) p->adminPort_ = portOf(line.substr(6));
        if (line.rfind("bulk ", 0) == 0) p->bulk_ = line.substr(5);
        if (line.rfind("bulk-tls ", 0) == 0) p->bulkTls_ = line.substr(9);
    }
    return p;
#endif
}

Q9ServerProcess::~Q9ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (stdinFd_ >= 0) close(stdinFd_);
}

std::uint16_t Q9ServerProcess::ListenPort(std::size_t i) const { return portOf(listen_.at(i)); }

std::string Q9ServerProcess::Stats() const {
    return HttpRequest(adminPort_, "GET", "/stats").body;
}

}  // namespace tavro::test
