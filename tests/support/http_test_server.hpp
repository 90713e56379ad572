// A minimal HTTP/1.1 server on 127.0.0.1 for download tests: fixed answers per path, request
// counts, and answers that are cut off part-way.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tavro::testing {

class HttpTestServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool cutOff = false;  // announce the full length, send half, close
        int delayMs = 0;      // wait before answering
    };

    HttpTestServer();
    ~HttpTestServer();

    void Set(const std::string& path, Answer answer);
    void Remove(const std::string& path);
    int Requests(const std::string& path) const;
    int TotalRequests() const;
    std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
    int Port() const { return port_; }

private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> counts_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavro::testing
