// The "connections-update" event: the live connection list pushed to the clients that asked for
// it ("watch_connections"), at most once a period and only when the list changed since the last
// event (a client that just asked gets the list at the next tick whatever). While nobody
// watches, no timer runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "tun/connections.hpp"

namespace tavro::control {

class ClientSession;

inline constexpr std::string_view kConnectionsUpdateEvent = "connections-update";

class ConnectionFeed : public std::enable_shared_from_this<ConnectionFeed> {
public:
    static constexpr std::chrono::milliseconds kPeriod{1000};

    static std::shared_ptr<ConnectionFeed> New(std::shared_ptr<tun::ConnectionRegistry> registry,
                                               boost::asio::any_io_executor executor,
                                               std::chrono::milliseconds period = kPeriod);

    // Starts pushing to `client`; the pushes end when the returned handle is released. The
    // caller hands it to the client (ClientSession::Hold), so the watch ends with the
    // connection. After Stop the handle does nothing.
    std::shared_ptr<void> Watch(const std::shared_ptr<ClientSession>& client);
    // Ends every watch and the timer (service stop).
    void Stop();

    std::size_t Watchers() const;
    // Whether the timer runs: exactly while somebody watches.
    bool Ticking() const;

private:
    struct Watcher {
        std::weak_ptr<ClientSession> client;
        bool primed = false;  // has had the list since it started watching
    };
    class Subscription;

    ConnectionFeed(std::shared_ptr<tun::ConnectionRegistry> registry,
                   boost::asio::any_io_executor executor, std::chrono::milliseconds period);
    void unwatch(std::uint64_t key);
    // On the strand.
    void arm();
    void tick();
    void cancelTimer();

    const std::shared_ptr<tun::ConnectionRegistry> registry_;
    const std::chrono::milliseconds period_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;

    mutable std::mutex mu_;
    std::map<std::uint64_t, Watcher> watchers_;
    std::uint64_t lastKey_ = 0;
    bool ticking_ = false;
    bool stopped_ = false;

    // The list the watchers were last sent; only the strand touches it.
    std::optional<std::vector<tun::ConnectionInfo>> last_;
};

}  // namespace tavro::control
