// The live connections of the capture engine and of the local proxy: one entry per flow either
// carries, for the desktop application's connection list. Flows come and go on every io thread and their byte counts
// move on the data path, so an entry is the flow's own object with relaxed counters; the list
// itself is locked only when a flow starts or ends, when its route is decided, and for a
// snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::tun {

// One entry of a snapshot.
struct ConnectionInfo {
    std::uint64_t id = 0;     // unique within the registry, never reused
    std::string network;      // "tcp", "udp" or "icmp"
    std::string source;       // "ip:port", IPv6 in brackets
    std::string destination;  // the same form
    std::string host;         // the name learned for the destination address, or the name the
                              // client asked for; "" when unknown
    std::string inbound;      // how the flow came in: "tun" (captured) or "local" (local proxy)
    std::string target;       // "DIRECT", "PROXY", "REJECT" or "DNS"; "" while dialing
    std::string rule;         // the rule that decided the target; "" while dialing
    std::uint64_t upload = 0;    // bytes from the application to the destination
    std::uint64_t download = 0;  // bytes from the destination back to the application
    std::chrono::system_clock::time_point start;

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

class ConnectionRegistry {
    struct State;

public:
    // The name learned for an address ("1.2.3.4" or "2001:db8::1"), "" when none is known.
    using NameLookup = std::function<std::string(std::string_view ip)>;

    // A flow's own handle. The flow keeps it for as long as it lives; destroying it takes the
    // flow off the list.
    class Entry {
    public:
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        void AddUpload(std::uint64_t n) noexcept { upload_.fetch_add(n, std::memory_order_relaxed); }
        void AddDownload(std::uint64_t n) noexcept {
            download_.fetch_add(n, std::memory_order_relaxed);
        }
        // The dispatcher's decision: the target and the rule that gave it.
        void SetRoute(std::string target, std::string rule);
        std::uint64_t Id() const noexcept { return id_; }

    private:
        friend class ConnectionRegistry;
        Entry(std::weak_ptr<State> state, std::uint64_t id, std::string network,
              std::string source, std::string destination, std::string host,
              std::string inbound, std::function<void()> closer);
        ConnectionInfo info() const;

        const std::weak_ptr<State> state_;
        const std::uint64_t id_;
        const std::string network_, source_, destination_, host_, inbound_;
        const std::chrono::system_clock::time_point start_;
        std::atomic<std::uint64_t> upload_{0}, download_{0};
        mutable std::mutex routeMu_;
        std::string target_, rule_;
        // Guarded by the registry's lock, so Close hands it out once.
        std::function<void()> closer_;
    };

    explicit ConnectionRegistry(NameLookup names = {});
    ~ConnectionRegistry();
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Registers a flow. `closer` is called by Close(id), at most once, from the caller's thread;
    // it asks the flow to end and must not wait for it. The entry leaves the list when the
    // returned handle is destroyed (a handle may outlive the registry).
    // `inbound` is "tun" for the capture engine's flows, "local" for the local proxy's; `host` is
    // the name the client asked for, when it named one ("" looks the destination up).
    std::shared_ptr<Entry> Add(std::string network, std::string source, std::string destination,
                               std::function<void()> closer, std::string inbound = "tun",
                               std::string host = {});

    // Every flow on the list, oldest first.
    std::vector<ConnectionInfo> Snapshot() const;
    // Asks the flow to end; false when no such flow is on the list.
    bool Close(std::uint64_t id);
    std::size_t size() const;

private:
    std::string nameOf(std::string_view endpoint) const;

    const NameLookup names_;
    const std::shared_ptr<State> state_;
};

}  // namespace tavro::tun
