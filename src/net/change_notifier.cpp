/*
 * Builds a wait function that sleeps for the given time but returns early when netlink announces a
 * network change or a stop is requested. The netlink socket is shared by copies of the function
 * and stays open between waits, so a change arriving in between ends the next wait early. Each
 * wait makes an eventfd of its own through which a stop request wakes the poll.
 */
#include "net/change_notifier.hpp"

#include <memory>

#include "core/log.hpp"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tavro::net {

#ifdef __linux__
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Coalesces the burst of messages one change produces (link, address, route) into one poll.
constexpr int kSettleMillis = 200;

// The contents do not matter; emptying the socket keeps the next poll from returning at once for
// messages already noticed.
void drain(int fd) {
    char buf[8192];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

Watcher::Waiter MakeChangeWaiter() {
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0) return nullptr;
    auto sock = std::make_shared<Fd>(s);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                   RTMGRP_IPV6_ROUTE;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        log::Debug("[network] netlink notifications unavailable, polling only");
        return nullptr;
    }
    return [sock](std::chrono::nanoseconds d, std::stop_token st) {
        Fd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stopFd.fd < 0) return !st.stop_requested();
        // Declared after stopFd and so destroyed before it: the destructor waits for a callback
        // running on another thread, which therefore never writes to a closed descriptor. If a
        // stop was requested already, the callback runs right here.
        std::stop_callback onStop(st, [&] {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stopFd.fd, &one, sizeof one);
        });
        auto deadline = std::chrono::steady_clock::now() + d;
        bool changed = false;
        while (!st.stop_requested()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fds[2] = {{sock->fd, POLLIN, 0}, {stopFd.fd, POLLIN, 0}};
            int n = ::poll(fds, 2, static_cast<int>(left.count()));
            if (n < 0 && errno != EINTR) break;
            if (n > 0 && (fds[0].revents & POLLIN)) {
                drain(sock->fd);
                // Only the first message moves the deadline, so a steady stream cannot hold the
                // wait open. In a 5 s wait, a change at 1 s ends it at 1.2 s and one at 4.9 s ends
                // it at 5.1 s.
                if (!changed) {
                    changed = true;
                    deadline =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMillis);
                }
            }
        }
        return !st.stop_requested();
    };
}

#else

Watcher::Waiter MakeChangeWaiter() {
    return nullptr;
}

#endif

}  // namespace tavro::net
