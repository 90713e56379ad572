// What the virtual resolver has taught the rules, kept bounded. Every answer's addresses become
// address rules so a later connection to them is dispatched like the name; over days of
// browsing that would grow without end. An address stays learned for its answer's TTL plus a
// grace (clients keep using an address a while after its TTL), every new answer naming it
// renews it, and past a cap the least recently renewed one goes first. Names (CNAME and other
// targets) are far fewer: they are learned once each up to a cap, beyond which new ones are
// counted and not learned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dns/answer_facts.hpp"

namespace tavro::dns {

struct LearnLimits {
    std::size_t maxAddresses = 100'000;
    std::size_t maxNames = 20'000;
    std::chrono::seconds grace{30 * 60};
};

class LearnedBook {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Texts = std::vector<std::string>;

    // Where learning goes: the rule system by default.
    struct Sink {
        std::function<void(const Texts&, bool direct)> addIps;
        std::function<void(const Texts&, bool direct)> forgetIps;
        std::function<void(const Texts&, bool direct)> addDomains;
    };
    static Sink RulesSink();

    using Limits = LearnLimits;

    explicit LearnedBook(Sink sink = RulesSink(), Limits limits = Limits{}, Clock now = {});

    // An address the book never learns nor forgets (an upstream's own rule).
    void Pin(std::string ip);
    // Learns what an answer with this TTL names, as DIRECT or PROXY.
    void Learn(const Learnable& facts, bool direct, std::uint32_t ttl);
    // Forgets every address whose time is up; returns how many went.
    std::size_t Sweep();

    std::size_t Addresses() const;
    std::size_t Names() const;
    // Addresses dropped for the cap, and names refused for theirs, since the start.
    std::uint64_t Evicted() const;
    std::uint64_t NamesRefused() const;

  private:
    struct Entry {
        std::string ip;
        bool direct;
        std::chrono::steady_clock::time_point expiry;
    };
    using Order = std::list<Entry>;  // most recently renewed first

    std::chrono::steady_clock::time_point now() const;
    void forget(Order::iterator it);

    Sink sink_;
    Limits limits_;
    Clock clock_;
    mutable std::mutex mu_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> byKey_;  // "D"/"P" + address
    std::unordered_set<std::string> pinned_;
    std::unordered_set<std::string> names_;                   // "D"/"P" + name
    std::uint64_t evicted_ = 0;
    std::uint64_t namesRefused_ = 0;
};

}  // namespace tavro::dns
