// The local control server: HTTP on one port with "/ws" (the control WebSocket) and "/ping".
// Each connection runs one reading coroutine on its own strand; requests run on the blocking pool
// and their answers, like pushed events, go through the connection's write queue, so frames are
// never interleaved and answers leave in completion order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "control/message.hpp"
#include "core/error.hpp"

namespace tavro::control {

class ActionTable;
class WSClient;

class WSServer : public std::enable_shared_from_this<WSServer> {
public:
    using Dispatch = std::function<SResponse(const std::string& action, const SRequestParams&)>;

    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 1777;  // 0 picks a free port (tests)
        bool routerMode = false;
        // Runs one request; the process-wide action table unless a test supplies its own.
        Dispatch dispatch;
        // The service's own actions (on parts it owns, such as the live connections, and on the
        // requesting client); looked up before `dispatch`.
        std::shared_ptr<const ActionTable> serviceActions;
        // Install this server as the process's message pusher.
        bool installPusher = true;
    };

    // NewWSServer: router mode from the marker file, port from the settings; installs the pusher.
    static std::shared_ptr<WSServer> New(
        std::shared_ptr<const ActionTable> serviceActions = nullptr);
    static std::shared_ptr<WSServer> New(Options opts);
    ~WSServer();

    // Binds and starts serving. A listen failure is returned (the caller decides to exit).
    Result<> Start();
    // Closes every client, stops listening and waits up to 5 s for running plain HTTP requests.
    Result<> Stop();

    // Sends one text frame to every connected client.
    void Push(std::string text);

    std::string Addr() const;
    std::uint16_t Port() const { return boundPort_.load(); }
    size_t ClientCount() const;
    bool RouterMode() const { return opts_.routerMode; }

private:
    explicit WSServer(Options opts);
    friend class WSClient;
    friend struct HttpSession;

    bool hostAllowed(std::string_view host) const;
    void addClient(const std::shared_ptr<WSClient>& c);
    void removeClient(WSClient* c);

    Options opts_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<int> activeRequests_{0};

    struct Impl;
    std::unique_ptr<Impl> impl_;

    mutable std::mutex mu_;
    std::unordered_map<WSClient*, std::shared_ptr<WSClient>> clients_;
};

// Router mode is on when the marker file (a setting) exists.
bool DetectRouterMode();

}  // namespace tavro::control
