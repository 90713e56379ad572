// The virtual resolver 198.18.0.2: one per process, owned by the service and handed to the
// capture engine, which asks it for an endpoint per DNS flow. Each query is answered from the
// answer cache, locally (reverse lookups, names the rules reject), through the tunnel by the
// encrypted upstream (names whose target is PROXY), or by the plain direct upstream (all other
// names). Every answer handed back teaches the rules its addresses and names before the client
// can connect to them.
//
// Queries to the direct upstream get a random id that no other query in flight holds and leave
// from one of a few sockets that are replaced as they are used, so an off-path sender can guess
// neither the id nor the port; an answer is taken only from the upstream's address, on the
// socket its query left from, for the question that was asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dns/answer_cache.hpp"
#include "dns/counters.hpp"
#include "dns/learned_book.hpp"
#include "dns/packet_conn.hpp"
#include "dns/proxy_resolver.hpp"
#include "dns/upstreams.hpp"
#include "net/flow_conn.hpp"

namespace tavro::dns {

class PacketConnManager : public std::enable_shared_from_this<PacketConnManager> {
  public:
    // Builds the encrypted upstream on first need; empty, or returning null, means there is none
    // and PROXY names are asked of the direct upstream instead.
    using ResolverFactory = std::function<std::shared_ptr<ProxyResolver>()>;

    struct Options {
        Upstreams upstreams;
        ResolverFactory proxyResolver;
        std::chrono::milliseconds readTimeout{5000};
        std::chrono::milliseconds exchangeTimeout{5000};
        // A query unanswered this long is forgotten; late answers are then unknown ids.
        std::chrono::milliseconds subscriberLife{6000};
        std::chrono::seconds cacheSweepEvery{300};
        LearnedBook::Sink learnSink = LearnedBook::RulesSink();
        LearnedBook::Limits learnLimits;
    };

    // Queries in flight to the direct upstream at most; more are refused until some finish.
    static constexpr std::size_t kMaxInFlight = 8192;
    // Sockets the direct queries leave from, and how many queries each carries before a fresh
    // one (a new ephemeral port) takes its place.
    static constexpr std::size_t kSocketPool = 4;
    static constexpr unsigned kQueriesPerSocket = 256;

    static std::shared_ptr<PacketConnManager> New(boost::asio::any_io_executor ex, Options o);
    ~PacketConnManager();

    // A new endpoint for one DNS flow. The sockets and background tasks start with the first.
    Result<std::shared_ptr<net::DatagramConn>> NewDNSPacketConn();
    // Stops the background tasks and closes the sockets; later queries fail.
    void Close();

    AnswerCache& Cache() { return cache_; }
    LearnedBook& Learned() { return learned_; }
    const Counters& Stats() const { return counters_; }
    // Local ports the direct queries currently leave from.
    std::vector<unsigned short> UpstreamPorts() const;

    // For the endpoints: a client's query, an answer about to be handed to its client, and an
    // endpoint closing (its queries in flight are forgotten).
    boost::asio::awaitable<Result<std::size_t>> Write(std::shared_ptr<PacketConn> conn,
                                                      std::span<const std::uint8_t> query);
    void Observe(const Reply& reply);
    void Drop(const PacketConn* conn);

  private:
    struct Socket;
    enum class State { kCreated, kSent, kReceived, kTimeout, kCanceled };
    struct Subscriber {
        std::weak_ptr<PacketConn> conn;
        const PacketConn* owner = nullptr;
        std::uint16_t originalId = 0;
        std::string domain;
        std::uint16_t qtype = 0;
        std::chrono::steady_clock::time_point created;
        State state = State::kCreated;
        std::shared_ptr<Socket> socket;
        Bytes query;  // as sent, for a retry over TCP
    };

    PacketConnManager(boost::asio::any_io_executor ex, Options o);

    Result<void> startLocked();
    Result<std::shared_ptr<Socket>> openSocketLocked();
    std::shared_ptr<Socket> pickSocketLocked();
    std::shared_ptr<ProxyResolver> resolver();
    void deliver(Subscriber& sub, Bytes answer);
    bool questionMatches(const Subscriber& sub, const Message& answer) const;

    boost::asio::awaitable<Result<std::size_t>> forwardUdp(std::shared_ptr<PacketConn> conn,
                                                           Message query, std::string name,
                                                           std::uint16_t qtype);
    boost::asio::awaitable<void> askProxy(std::shared_ptr<PacketConn> conn,
                                          std::shared_ptr<ProxyResolver> r, Bytes query,
                                          std::string name, std::uint16_t qtype, std::uint16_t id);
    boost::asio::awaitable<void> listen(std::shared_ptr<Socket> s);
    boost::asio::awaitable<void> retryOverTcp(Subscriber sub, Bytes truncated);
    boost::asio::awaitable<void> housekeeping(std::shared_ptr<boost::asio::steady_timer> timer);

    boost::asio::any_io_executor ex_;
    Options opts_;
    AnswerCache cache_;
    LearnedBook learned_;
    Counters counters_;

    std::mutex mu_;  // everything below
    bool started_ = false;
    bool closed_ = false;
    std::vector<std::shared_ptr<Socket>> sockets_;
    std::vector<std::shared_ptr<Socket>> retiring_;
    std::unordered_map<std::uint16_t, Subscriber> subscribers_;
    std::shared_ptr<boost::asio::steady_timer> housekeepingTimer_;

    std::once_flag resolverOnce_;
    std::shared_ptr<ProxyResolver> resolver_;
    std::once_flag rulesOnce_;
    std::atomic<std::size_t> proxyInFlight_{0};
};

}  // namespace tavro::dns
