/*
 * Keeps learned addresses and names in step with the rules behind the sink. Learn adds or renews
 * entries and then evicts past the cap, while Sweep removes what has expired; both remove through
 * forget, so the list, the key map and the rules change together under one mutex. Names have no
 * expiry and are not removed.
 */
#include "dns/learned_book.hpp"

#include "rules/rules.hpp"

namespace tavro::dns {

namespace {
std::string keyOf(bool direct, const std::string& text) {
    return (direct ? "D" : "P") + text;
}
}  // namespace

LearnedBook::Sink LearnedBook::RulesSink() {
    return Sink{
        [](const Texts& ips, bool direct) { direct ? rules::AddDirectIp(ips) : rules::AddProxyIp(ips); },
        [](const Texts& ips, bool direct) {
            direct ? rules::ForgetDirectIp(ips) : rules::ForgetProxyIp(ips);
        },
        [](const Texts& names, bool direct) {
            direct ? rules::AddDirectDomain(names) : rules::AddProxyDomain(names);
        },
    };
}

LearnedBook::LearnedBook(Sink sink, Limits limits, Clock now)
    : sink_(std::move(sink)), limits_(limits), clock_(std::move(now)) {}

std::chrono::steady_clock::time_point LearnedBook::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Call with mu_ held. The list node goes last because the sink call and the map erase still read
// its text.
void LearnedBook::forget(Order::iterator it) {
    sink_.forgetIps({it->ip}, it->direct);
    byKey_.erase(keyOf(it->direct, it->ip));
    order_.erase(it);
}

void LearnedBook::Pin(std::string ip) {
    std::lock_guard lk(mu_);
    pinned_.insert(std::move(ip));
}

void LearnedBook::Learn(const Learnable& facts, bool direct, std::uint32_t ttl) {
    // A TTL of 300 with the default grace of 1800 seconds expires 2100 seconds from now.
    const auto expiry = now() + std::chrono::seconds(ttl) + limits_.grace;
    // The rules are changed under the lock, so a renewal never races the forgetting of the same
    // address; the rule system's own locks are leaves and never call back here.
    std::lock_guard lk(mu_);
    Texts newNames;
    for (const auto& d : facts.domains) {
        auto key = keyOf(direct, d);
        if (names_.contains(key)) continue;
        if (names_.size() >= limits_.maxNames) {
            ++namesRefused_;
            continue;
        }
        names_.insert(std::move(key));
        newNames.push_back(d);
    }
    if (!newNames.empty()) sink_.addDomains(newNames, direct);

    Texts newIps;
    for (const auto& ip : facts.ips) {
        if (pinned_.contains(ip)) continue;
        auto key = keyOf(direct, ip);
        if (auto found = byKey_.find(key); found != byKey_.end()) {
            auto it = found->second;
            // A shorter TTL does not bring the expiry forward, yet the entry still moves to the
            // front, so the list is ordered by renewal and not by expiry.
            if (it->expiry < expiry) it->expiry = expiry;
            order_.splice(order_.begin(), order_, it);
            continue;
        }
        order_.push_front(Entry{ip, direct, expiry});
        byKey_.emplace(std::move(key), order_.begin());
        newIps.push_back(ip);
    }
    if (!newIps.empty()) sink_.addIps(newIps, direct);
    // New addresses are already in the rules here, so an answer larger than the cap has its own
    // first ones withdrawn again.
    while (order_.size() > limits_.maxAddresses) {
        forget(std::prev(order_.end()));
        ++evicted_;
    }
}

std::size_t LearnedBook::Sweep() {
    const auto t = now();
    std::lock_guard lk(mu_);
    std::size_t gone = 0;
    // Renewal order says nothing about expiry, so the walk cannot stop early; next is taken first
    // because forget invalidates the iterator.
    for (auto it = order_.begin(); it != order_.end();) {
        auto next = std::next(it);
        if (it->expiry <= t) {
            forget(it);
            ++gone;
        }
        it = next;
    }
    return gone;
}

std::size_t LearnedBook::Addresses() const {
    std::lock_guard lk(mu_);
    return order_.size();
}

std::size_t LearnedBook::Names() const {
    std::lock_guard lk(mu_);
    return names_.size();
}

std::uint64_t LearnedBook::Evicted() const {
    std::lock_guard lk(mu_);
    return evicted_;
}

std::uint64_t LearnedBook::NamesRefused() const {
    std::lock_guard lk(mu_);
    return namesRefused_;
}

}  // namespace tavro::dns
