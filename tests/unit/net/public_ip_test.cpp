/*
 * Checks the public address lookup against a small HTTP server on loopback, so no outside service
 * is needed. Each test starts a server with fixed answers and passes its URLs to the lookup,
 * directly or through an environment variable, then compares the address and often the log. The
 * server runs on its own thread until its destructor stops it, so it has to outlive the lookup.
 */
#include "net/public_ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/silent_listener.hpp"
#include "support/test_util.hpp"

namespace tavro::net {
namespace {

// A loopback HTTP/1.0 host answering fixed (status, body) pairs by path.
class EchoHost {
  public:
    explicit EchoHost(std::map<std::string, std::pair<int, std::string>> routes)
        : routes_(std::move(routes)) {
        // Opens the listener and fills in `port_` before the thread starts, so Url() is valid as
        // soon as the constructor returns.
        fd_ = test::ListenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoHost() {
        // The order matters: the flag ends the loop, join waits for it, and only then may the
        // descriptor be closed, as serve() still polls it until that point.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Wakes every 50 ms to look at the stop flag, which bounds how long the destructor
            // waits for an idle server.
            if (::poll(&p, 1, 50) != 1) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            std::string req;
            char buf[1024];
            // A request may arrive in pieces, so read until the blank line that ends its headers.
            while (req.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            auto sp = req.find(' ');
            // For "GET /ok HTTP/1.0" the spaces are at 3 and 7, so this takes 7 - 3 - 1 = 3
            // characters from position 4: "/ok".
            std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            auto it = routes_.find(path);
            auto [status, body] = it == routes_.end() ? std::pair{404, std::string()} : it->second;
            std::string resp = "HTTP/1.0 " + std::to_string(status) +
                               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                               body;
            ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::map<std::string, std::pair<int, std::string>> routes_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(PublicIP, FirstServiceAnsweringAnAddressWins) {
    // Each entry before "/ok" fails in its own way: a valid address under status 500, a body that
    // is no address, and one of 100000 characters. "/later" would give a different address if the
    // order were not kept.
    EchoHost host({{"/error", {500, "203.0.113.1"}},
                   {"/junk", {200, "<html>hello</html>"}},
                   {"/huge", {200, std::string(100000, '1')}},
                   {"/ok", {200, " 203.0.113.7\n"}},
                   {"/later", {200, "203.0.113.8"}}});
    tavro::test::ScopedLogCapture log;
    EXPECT_EQ(getPublicIP({host.Url("/error"), host.Url("/junk"), host.Url("/huge"),
                           host.Url("/ok"), host.Url("/later")}),
              "203.0.113.7");
    EXPECT_TRUE(log->Contains("获取到公共IP地址: 203.0.113.7 (来源: " + host.Url("/ok") + ")"));
    EXPECT_TRUE(log->Contains("读取公共IP响应失败 (" + host.Url("/huge") + ")"));
}

TEST(PublicIP, NoServiceAnsweringGivesEmpty) {
    EchoHost host({{"/v6", {200, "2001:db8::5"}}});
    tavro::test::ScopedLogCapture log;
    // One service answers 404 and the other refuses the connection, so both kinds of failure have
    // to end in an empty result.
    EXPECT_EQ(getPublicIP({host.Url("/missing"), "http://127.0.0.1:1/refused"}), "");
    EXPECT_TRUE(log->Contains("查询公共IP失败 (http://127.0.0.1:1/refused)"));
    EXPECT_TRUE(log->Contains("所有公共IP查询服务都失败，无法获取公共IP"));
    EXPECT_EQ(getPublicIP({host.Url("/v6")}), "2001:db8::5");
}

TEST(PublicIP, ServicesComeFromTheSetting) {
    EchoHost host({{"/a", {200, "198.51.100.4"}}});
    // The spaces around the comma and at the start must be trimmed, and the first URL answers 404,
    // so the second has to be tried.
    tavro::test::ScopedEnv env("TAVRO_PUBLIC_IP_URLS",
                               " " + host.Url("/nothing") + " , " + host.Url("/a"));
    EXPECT_EQ(getPublicIP(), "198.51.100.4");
}

}  // namespace
}  // namespace tavro::net

namespace tavro::net {
namespace {

TEST(PublicIP, StopRequestAbandonsTheLookup) {
    EchoHost host({{"/a", {200, "198.51.100.4"}}});
    std::stop_source stop;
    // Stopped before the call, so the result is empty although the host would have answered.
    stop.request_stop();
    EXPECT_EQ(getPublicIP({host.Url("/a")}, stop.get_token()), "");
    lookupPublicIP(stop.get_token());  // returns at once instead of sleeping
    // The lookup stored nothing. This relies on no earlier test in the process having stored an
    // address; the others call only getPublicIP, which returns its result.
    EXPECT_EQ(PublicIP(), "");
}

}  // namespace
}  // namespace tavro::net
