/*
 * Serves canned answers over loopback sockets from one background thread. The constructor opens
 * the listener and starts that thread, which takes a connection, reads the request head, looks the
 * path up, answers and closes before it accepts again. The answer and count tables are shared with
 * the test's thread under one mutex, so answers can change while the server runs. Destruction
 * wakes the blocked accept and joins the thread.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>

namespace tavro::testing {

HttpTestServer::HttpTestServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listenFd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
    // Set before the shutdown, because serve retries a failed accept unless this flag tells it to
    // leave.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    thread_.join();
}

void HttpTestServer::Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
}

void HttpTestServer::Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    answers_.erase(path);
}

// Requests for paths without an answer are counted too, although they get a 404.
int HttpTestServer::Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

int HttpTestServer::TotalRequests() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [_, c] : counts_) n += c;
    return n;
}

std::string HttpTestServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::serve() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        // One connection at a time is enough for tests; answers are small.
        handle(fd);
        ::close(fd);
    }
}

void HttpTestServer::handle(int fd) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers, or about 64 KiB. A request body is not
    // waited for.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        req.append(buf, std::size_t(n));
    }
    std::string_view line(req.data(), req.find("\r\n"));
    // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, so the path is the 6 characters "/a?x=1".
    // The query is part of the key for both answers and counts.
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    std::string path(line.substr(sp1 + 1, sp2 - sp1 - 1));
    Answer a{404, "not found", false};
    {
        std::lock_guard lock(mu_);
        ++counts_[path];
        // Copied under the lock, so the delay and the sending below run without it and Set may
        // replace the entry meanwhile.
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
    // The header above announces the full size even when cut off: a 10-byte body is declared as 10
    // and 5 are sent.
    std::string out = head + (a.cutOff ? a.body.substr(0, a.body.size() / 2) : a.body);
    std::size_t off = 0;
    while (off < out.size()) {
        // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace tavro::testing
