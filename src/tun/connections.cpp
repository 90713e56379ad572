#include "tun/connections.hpp"

#include <map>
#include <utility>

namespace tavro::tun {

// Shared with the entries, so a flow that ends after the registry is gone still finds nothing
// to leave instead of a dangling list.
struct ConnectionRegistry::State {
    mutable std::mutex mu;
    // Ordered by id, which is the order the flows started in.
    std::map<std::uint64_t, Entry*> entries;
    std::uint64_t lastId = 0;
};

namespace {

// The address of "ip:port" or "[ip]:port"; a text without a port is taken whole.
std::string_view addressOf(std::string_view endpoint) {
    if (endpoint.starts_with('[')) {
        auto end = endpoint.find(']');
        return end == std::string_view::npos ? endpoint.substr(1) : endpoint.substr(1, end - 1);
    }
    auto colon = endpoint.rfind(':');
    // More than one colon without brackets is a bare IPv6 address.
    if (colon == std::string_view::npos || endpoint.find(':') != colon) return endpoint;
    return endpoint.substr(0, colon);
}

}  // namespace

ConnectionRegistry::Entry::Entry(std::weak_ptr<State> state, std::uint64_t id,
                                 std::string network, std::string source,
                                 std::string destination, std::string host,
                                 std::string inbound, std::function<void()> closer)
    : state_(std::move(state)),
      id_(id),
      network_(std::move(network)),
      source_(std::move(source)),
      destination_(std::move(destination)),
      host_(std::move(host)),
      inbound_(std::move(inbound)),
      start_(std::chrono::system_clock::now()),
      closer_(std::move(closer)) {}

ConnectionRegistry::Entry::~Entry() {
    // A snapshot reads entries under the list's lock, so leaving under it is what keeps this
    // object alive for a snapshot in progress.
    if (auto state = state_.lock()) {
        std::lock_guard lk(state->mu);
        state->entries.erase(id_);
    }
}

void ConnectionRegistry::Entry::SetRoute(std::string target, std::string rule) {
    std::lock_guard lk(routeMu_);
    target_ = std::move(target);
    rule_ = std::move(rule);
}

ConnectionInfo ConnectionRegistry::Entry::info() const {
    ConnectionInfo c;
    c.id = id_;
    c.network = network_;
    c.source = source_;
    c.destination = destination_;
    c.host = host_;
    c.inbound = inbound_;
    {
        std::lock_guard lk(routeMu_);
        c.target = target_;
        c.rule = rule_;
    }
    c.upload = upload_.load(std::memory_order_relaxed);
    c.download = download_.load(std::memory_order_relaxed);
    c.start = start_;
    return c;
}

ConnectionRegistry::ConnectionRegistry(NameLookup names)
    : names_(std::move(names)), state_(std::make_shared<State>()) {}

ConnectionRegistry::~ConnectionRegistry() = default;

std::string ConnectionRegistry::nameOf(std::string_view endpoint) const {
    if (!names_) return {};
    return names_(addressOf(endpoint));
}

std::shared_ptr<ConnectionRegistry::Entry> ConnectionRegistry::Add(
    std::string network, std::string source, std::string destination,
    std::function<void()> closer, std::string inbound, std::string host) {
    // Taken when the flow starts: the answer that led the application here is fresh now, and
    // may have left the cache by the time a long-lived flow is listed.
    if (host.empty()) host = nameOf(destination);
    std::lock_guard lk(state_->mu);
    std::uint64_t id = ++state_->lastId;
    std::shared_ptr<Entry> entry(new Entry(state_, id, std::move(network), std::move(source),
                                           std::move(destination), std::move(host),
                                           std::move(inbound), std::move(closer)));
    state_->entries.emplace(id, entry.get());
    return entry;
}

std::vector<ConnectionInfo> ConnectionRegistry::Snapshot() const {
    std::vector<ConnectionInfo> out;
    {
        std::lock_guard lk(state_->mu);
        out.reserve(state_->entries.size());
        for (const auto& [id, entry] : state_->entries) out.push_back(entry->info());
    }
    // A flow that started before its name was learned gets the name once it is known.
    for (auto& c : out) {
        if (c.host.empty()) c.host = nameOf(c.destination);
    }
    return out;
}

bool ConnectionRegistry::Close(std::uint64_t id) {
    std::function<void()> closer;
    {
        std::lock_guard lk(state_->mu);
        auto it = state_->entries.find(id);
        if (it == state_->entries.end()) return false;
        closer = std::exchange(it->second->closer_, nullptr);
    }
    // Outside the lock: the closer may end the flow at once, and its entry then leaves the list.
    if (closer) closer();
    return true;
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lk(state_->mu);
    return state_->entries.size();
}

}  // namespace tavro::tun
