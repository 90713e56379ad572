/*
 * Takes client queries in Write and has each answered by the first source that fits: a local
 * answer, the cache, a local refusal, the proxy resolver, or the direct upstream over UDP. On the
 * UDP path forwardUdp registers a subscriber under a fresh message id, listen matches the
 * upstream's answer to it, and deliver restores the client's id and queues the reply. Observe runs
 * later, when the reader takes the reply. `mu_` guards the sockets and subscribers, and methods
 * ending in Locked expect the caller to hold it.
 */
#include "dns/packet_conn_manager.hpp"

#include <stdlib.h>

#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ranges.h>

#include "core/log.hpp"
#include "dns/answer_facts.hpp"
#include "dns/local_answers.hpp"
#include "dns/tcp_exchange.hpp"
#include "net/direct_dialer.hpp"
#include "rules/rules.hpp"

namespace tavro::dns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kReceiveBuffer = 4096;

std::uint16_t randomId() {
    return static_cast<std::uint16_t>(::arc4random_uniform(65536));
}

// DNS names compare without regard to case, so an answer for "Example.COM." matches a subscriber
// waiting for "example.com".
bool sameName(std::string_view a, std::string_view b) {
    return boost::algorithm::iequals(StripDot(a), StripDot(b));
}

const char* targetText(rules::Target t) {
    switch (t) {
        case rules::Target::Direct: return "DIRECT";
        case rules::Target::Proxy: return "PROXY";
        case rules::Target::Reject: return "REJECT";
    }
    return "UNKNOWN";
}

}  // namespace

struct PacketConnManager::Socket {
    explicit Socket(udp::socket s) : sock(std::move(s)), retire(sock.get_executor()) {}
    udp::socket sock;
    asio::steady_timer retire;  // closes it once its last answers can no longer be delivered
    unsigned used = 0;  // under the manager lock
};

// The manager has to be owned by a shared_ptr, because its coroutines call shared_from_this. That
// cannot work inside the constructor, so the sockets are opened at first use by startLocked.
std::shared_ptr<PacketConnManager> PacketConnManager::New(asio::any_io_executor ex, Options o) {
    return std::shared_ptr<PacketConnManager>(new PacketConnManager(std::move(ex), std::move(o)));
}

PacketConnManager::PacketConnManager(asio::any_io_executor ex, Options o)
    : ex_(std::move(ex)),
      opts_(std::move(o)),
      learned_(opts_.learnSink, opts_.learnLimits) {
    learned_.Pin(opts_.upstreams.direct.address().to_string());
    if (auto dot = ParseUpstream(opts_.upstreams.dotServer, 853)) learned_.Pin(dot->address().to_string());
}

PacketConnManager::~PacketConnManager() = default;

// Opens, binds and starts one socket. applyBinding comes before bind, port 0 lets the system
// choose the port, and an early return closes the socket through its destructor. On success the
// listen coroutine holds its own reference to it.
Result<std::shared_ptr<PacketConnManager::Socket>> PacketConnManager::openSocketLocked() {
    const auto& up = opts_.upstreams.direct;
    udp::socket sock(ex_);
    boost::system::error_code ec;
    sock.open(up.protocol(), ec);
    if (ec) return failf("socket: {}", ec.message());
    // The direct upstream is reached by the physical network even while the capture routes
    // are in force.
    if (auto b = net::applyBinding(sock.native_handle(), up.address().is_v6(), up.address()); !b)
        return std::unexpected(b.error());
    sock.bind(udp::endpoint(up.protocol(), 0), ec);
    if (ec) return failf("bind: {}", ec.message());
    auto s = std::make_shared<Socket>(std::move(sock));
    asio::co_spawn(ex_, listen(s), asio::detached);
    return s;
}

// Later calls return at the `started_` test, and a closed manager is refused before that, so it
// cannot start again. If one socket of the pool fails, those already open are closed and
// `started_` stays false, so the next call tries afresh.
Result<void> PacketConnManager::startLocked() {
    if (closed_) return fail("DNS manager closed");
    if (started_) return {};
    for (std::size_t i = 0; i < kSocketPool; ++i) {
        auto s = openSocketLocked();
        if (!s) {
            log::Debug("[dns-manager] Failed to create UDP socket: {}", s.error());
            for (auto& o : sockets_) o->sock.close();
            sockets_.clear();
            return std::unexpected(s.error());
        }
        sockets_.push_back(*s);
    }
    started_ = true;
    housekeepingTimer_ = std::make_shared<asio::steady_timer>(ex_);
    // Started under the lock: a coroutine spawned from an io thread runs at once until its first
    // wait, so neither task may take the lock before that.
    asio::co_spawn(ex_, housekeeping(housekeepingTimer_), asio::detached);
    boost::system::error_code ec;
    log::Info("[dns-manager] 创建全局 DNS Manager，UDP socket: {}, 上游: {}",
              sockets_.front()->sock.local_endpoint(ec).port(), opts_.upstreams.directText);
    return {};
}

// Picks a random pool socket and counts its use. With a limit of 3, the first two queries return
// early; the third still leaves by the old socket while a fresh one with `used` 0 takes its slot.
std::shared_ptr<PacketConnManager::Socket> PacketConnManager::pickSocketLocked() {
    const std::size_t i = ::arc4random_uniform(static_cast<std::uint32_t>(sockets_.size()));
    auto s = sockets_[i];
    if (++s->used < kQueriesPerSocket) return s;
    // Worn out: a fresh socket takes its place; the old one still hears the answers of its
    // queries in flight until they can no longer be delivered, then closes.
    if (auto fresh = openSocketLocked()) {
        sockets_[i] = *fresh;
        retiring_.push_back(s);
        s->retire.expires_after(opts_.subscriberLife + std::chrono::seconds(1));
        s->retire.async_wait([self = shared_from_this(), s](boost::system::error_code) {
            std::lock_guard lk(self->mu_);
            boost::system::error_code ec;
            s->sock.close(ec);
            std::erase(self->retiring_, s);
        });
    } else {
        log::Warn("[dns-manager] Failed to create UDP socket: {}", fresh.error());
        // With no replacement the old socket keeps its slot, and the reset count gives it another
        // full round before the next attempt.
        s->used = 0;
    }
    return s;
}

std::vector<unsigned short> PacketConnManager::UpstreamPorts() const {
    std::lock_guard lk(const_cast<std::mutex&>(mu_));
    std::vector<unsigned short> ports;
    boost::system::error_code ec;
    for (const auto& s : sockets_) ports.push_back(s->sock.local_endpoint(ec).port());
    return ports;
}

Result<std::shared_ptr<net::DatagramConn>> PacketConnManager::NewDNSPacketConn() {
    {
        std::lock_guard lk(mu_);
        if (auto r = startLocked(); !r) return std::unexpected(r.error());
    }
    auto conn = std::make_shared<PacketConn>(shared_from_this(), ex_, opts_.readTimeout);
    log::Debug("[dns] 创建新的 DNS 包连接实例: conn={}", fmt::ptr(conn.get()));
    return conn;
}

// The state is moved out under the lock and the closing is posted, so the handler owns what it
// closes and does not need the manager. The listen and housekeeping coroutines each keep the
// manager alive, so once started it can be destroyed only after Close has ended them.
void PacketConnManager::Close() {
    std::vector<std::shared_ptr<Socket>> sockets;
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        sockets = std::move(sockets_);
        sockets.insert(sockets.end(), retiring_.begin(), retiring_.end());
        retiring_.clear();
        subscribers_.clear();
        timer = housekeepingTimer_;
    }
    // Sockets and timers belong to the io threads' handlers too: closed from the executor.
    asio::post(ex_, [sockets = std::move(sockets), timer] {
        boost::system::error_code ec;
        for (auto& s : sockets) {
            s->sock.close(ec);
            s->retire.cancel();
        }
        if (timer) timer->cancel();
    });
}

// The factory is asked once, on first need. A missing factory or a null result is remembered too,
// and Write then sends PROXY names over UDP.
std::shared_ptr<ProxyResolver> PacketConnManager::resolver() {
    std::call_once(resolverOnce_, [this] {
        if (opts_.proxyResolver) resolver_ = opts_.proxyResolver();
        if (resolver_) {
            log::Info("[dns-manager] DoT 解析器已创建: server={}", resolver_->GetServer());
        } else {
            log::Info("[dns-manager] 没有配置 PROXY DNS 上游，DoT 解析器未创建");
        }
    });
    return resolver_;
}

// Success means the query was accepted, not that it was answered; the reply arrives through the
// endpoint's queue. When Offer refuses a local or cached reply, the loss is counted and logged and
// the call still succeeds.
asio::awaitable<Result<std::size_t>> PacketConnManager::Write(std::shared_ptr<PacketConn> conn,
                                                              std::span<const std::uint8_t> data) {
    auto parsed = Message::Parse(data);
    if (!parsed) {
        counters_.badQueries.fetch_add(1, std::memory_order_relaxed);
        co_return std::unexpected(parsed.error());
    }
    Message query = std::move(*parsed);
    auto question = query.FirstQuestion();
    if (!question || query.IsResponse()) {
        counters_.badQueries.fetch_add(1, std::memory_order_relaxed);
        co_return fail("no question section");
    }
    const std::string name(StripDot(question->name));
    const std::uint16_t qtype = question->type;
    const std::uint16_t id = query.Id();
    log::Debug("[dns][{}][{}] WriteTo开始，conn={}, qtype={}", id, name, fmt::ptr(conn.get()), qtype);

    auto offer = [&](Bytes bytes, ReplySource source, std::string_view what) {
        if (!conn->Offer(Reply{std::move(bytes), source})) {
            counters_.repliesDropped.fetch_add(1, std::memory_order_relaxed);
            log::Warn("[dns][{}][{}] responseChan 已满，丢弃{}响应", id, name, what);
        }
    };

    // Reverse lookups and questions for the root, whose name is empty once the dot is gone, are
    // answered here and reach neither the cache nor an upstream.
    if (qtype == kTypePTR || name.empty()) {
        auto answer = LocalPtrAnswer(query);
        if (!answer) co_return std::unexpected(answer.error());
        offer(std::move(*answer), ReplySource::kLocalPtr, " PTR ");
        log::Debug("[dns][{}][{}] PTR 响应已发送", id, name);
        co_return data.size();
    }

    // The stored bytes carry the id of the query that first fetched them, so the present client's
    // id is written over it. SetWireId needs a header, hence the size test.
    if (auto cached = cache_.Get(name, qtype); cached && cached->size() >= kHeaderSize) {
        SetWireId(*cached, id);
        offer(std::move(*cached), ReplySource::kCache, "缓存");
        log::Debug("[dns][{}][{}] 缓存命中，已发送响应", id, name);
        co_return data.size();
    }

    const rules::Target target = rules::Match(name);
    // Only the address and HTTPS types are refused. An MX question for a rejected name passes this
    // test and the next one and goes to the direct upstream over UDP.
    if (target == rules::Target::Reject &&
        (qtype == kTypeA || qtype == kTypeAAAA || qtype == kTypeHTTPS)) {
        // Resolving it would learn its addresses and send the connection somewhere; the rules
        // say it goes nowhere.
        auto answer = NxDomainAnswer(query);
        if (!answer) co_return std::unexpected(answer.error());
        offer(std::move(*answer), ReplySource::kLocalReject, " REJECT ");
        co_return data.size();
    }
    if (target == rules::Target::Proxy) {
        if (auto r = resolver()) {
            if (proxyInFlight_.load() >= kMaxInFlight) {
                counters_.refused.fetch_add(1, std::memory_order_relaxed);
                co_return fail("too many DNS queries in flight");
            }
            // InFlight in askProxy pays this increment back, so the two must stay paired. The
            // query is copied into Bytes because `data` is only a view of the caller's memory, and
            // the caller gets control back while the exchange is still running.
            proxyInFlight_.fetch_add(1);
            asio::co_spawn(ex_,
                           askProxy(conn, std::move(r), Bytes(data.begin(), data.end()), name, qtype, id),
                           asio::detached);
            co_return data.size();
        }
        log::Debug("[dns][{}][{}] DoT 解析器不可用，回退到 UDP", id, name);
    }
    co_return co_await forwardUdp(std::move(conn), std::move(query), name, qtype);
}

// Queues the proxy resolver's answer under the client's id. A failure is only logged: Write has
// already returned, so the client just gets no reply to that query.
asio::awaitable<void> PacketConnManager::askProxy(std::shared_ptr<PacketConn> conn,
                                                  std::shared_ptr<ProxyResolver> r, Bytes query,
                                                  std::string name, std::uint16_t qtype,
                                                  std::uint16_t id) {
    // Gives the slot back on every way out of the coroutine. As a local it is destroyed before the
    // parameter `conn`, whose endpoint holds the manager and so keeps the counter alive.
    struct InFlight {
        std::atomic<std::size_t>& n;
        ~InFlight() { n.fetch_sub(1); }
    } inFlight{proxyInFlight_};
    // One deadline covers both attempts: with a timeout of 5 s, a Query that fails after 3 s
    // leaves Exchange 2 s.
    const auto deadline = std::chrono::steady_clock::now() + opts_.exchangeTimeout;
    // This initial error is what sends types other than A and AAAA straight to Exchange below.
    Result<Bytes> answer = fail("not asked");
    if (qtype == kTypeA || qtype == kTypeAAAA) {
        log::Debug("[dns][{}][{}] DoT 查询开始", id, name);
        answer = co_await r->Query(name, qtype, true, deadline);
        if (!answer) log::Debug("[dns][{}][{}] DoT 查询失败: {}", id, name, answer.error());
    }
    // Other types (HTTPS above all), and names without an address of the type, are the
    // client's own message relayed: the upstream's NXDOMAIN or empty answer reaches the client
    // instead of a five-second wait.
    if (!answer) answer = co_await r->Exchange(query, deadline);
    if (!answer) {
        log::Debug("[dns][{}][{}] DoT 查询失败: {}", id, name, answer.error());
        co_return;
    }
    auto parsed = Message::Parse(*answer);
    if (!parsed) {
        log::Debug("[dns][{}][{}] DoT 响应解析失败: {}", id, name, parsed.error());
        co_return;
    }
    SetWireId(*answer, id);
    if (!conn->Offer(Reply{std::move(*answer), ReplySource::kNetwork})) {
        counters_.repliesDropped.fetch_add(1, std::memory_order_relaxed);
        log::Warn("[dns][{}][{}] responseChan 已满，丢弃 DoT 响应", id, name);
        co_return;
    }
    log::Debug("[dns][{}][{}] DoT 响应已发送", id, name);
}

// Sends the query under an id of the manager's own, because clients sharing the sockets may pick
// equal ids. A client's id 7 may leave as 41233, and deliver writes 7 back. The result is the size
// of the repacked message, which can differ from what the client wrote.
asio::awaitable<Result<std::size_t>> PacketConnManager::forwardUdp(std::shared_ptr<PacketConn> conn,
                                                                   Message query, std::string name,
                                                                   std::uint16_t qtype) {
    const std::uint16_t originalId = query.Id();
    std::uint16_t gid = 0;
    std::shared_ptr<Socket> socket;
    Bytes packed;
    {
        // The lock ends with this block, before the send is awaited: a coroutine may resume on
        // another thread, and a mutex must be released by the thread that locked it.
        std::lock_guard lk(mu_);
        if (auto r = startLocked(); !r) co_return std::unexpected(r.error());
        if (subscribers_.size() >= kMaxInFlight) {
            counters_.refused.fetch_add(1, std::memory_order_relaxed);
            co_return fail("too many DNS queries in flight");
        }
        // Draws until the id is free. The cap tested above must not exceed 65536, or all ids could
        // be taken and the loop would not end.
        do gid = randomId();
        while (subscribers_.contains(gid));
        query.SetId(gid);
        auto p = query.Pack();
        if (!p) co_return failf("pack DNS request failed: {}", p.error());
        packed = *p;
        socket = pickSocketLocked();
        // Registered before the send, since the answer can arrive before this coroutine resumes.
        // `packed` already carries the global id and is kept for a retry over TCP.
        subscribers_.emplace(gid, Subscriber{conn, conn.get(), originalId, name, qtype,
                                             std::chrono::steady_clock::now(), State::kCreated,
                                             socket, packed});
        log::Debug("[dns-manager] 分配 msgId: conn={}, 原始={}, 全局={}, 域名={}, qtype={}",
                   fmt::ptr(conn.get()), originalId, gid, name, qtype);
    }
    std::call_once(rulesOnce_, [this] { AddUpstreamRules(opts_.upstreams); });
    log::Debug("[dns-manager] UDP 转发查询: 域名={}, 上游={}", name, opts_.upstreams.directText);
    auto [ec, n] = co_await socket->sock.async_send_to(asio::buffer(packed), opts_.upstreams.direct,
                                                       asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    // Looked up again because the entry may be gone by now: answered, expired or dropped. The id
    // may even belong to a newer query, so a failed send erases the entry only if this endpoint
    // owns it.
    auto it = subscribers_.find(gid);
    if (ec) {
        if (it != subscribers_.end() && it->second.owner == conn.get()) subscribers_.erase(it);
        log::Debug("[dns][{}][{}] UDP 转发失败: {}", originalId, name, ec.message());
        co_return failf("UDP 转发失败: {}", ec.message());
    }
    if (it != subscribers_.end() && it->second.state == State::kCreated) it->second.state = State::kSent;
    log::Debug("[dns][{}][{}] UDP 转发成功，globalMsgId={}，字节数={}", originalId, name, gid, n);
    co_return n;
}

bool PacketConnManager::questionMatches(const Subscriber& sub, const Message& answer) const {
    auto q = answer.FirstQuestion();
    if (!q) {
        log::Warn("[dns-manager] 响应缺少 Question section: msgId={}", answer.Id());
        return false;
    }
    if (!sameName(q->name, sub.domain)) {
        log::Warn("[dns-manager] 域名不匹配: expected={}, got={}, msgId={}", sub.domain,
                  StripDot(q->name), answer.Id());
        return false;
    }
    if (q->type != sub.qtype) {
        log::Warn("[dns-manager] 查询类型不匹配: expected={}, got={}, domain={}", sub.qtype, q->type,
                  sub.domain);
        return false;
    }
    return true;
}

// Callers pass bytes that have parsed, so the header is there, and a `sub` already taken out of
// the table. The endpoint is held weakly: if it has gone, the reply counts as dropped, just as
// with a full queue.
void PacketConnManager::deliver(Subscriber& sub, Bytes answer) {
    const std::uint16_t gid = WireId(answer);
    SetWireId(answer, sub.originalId);
    auto conn = sub.conn.lock();
    if (!conn || !conn->Offer(Reply{std::move(answer), ReplySource::kNetwork})) {
        counters_.repliesDropped.fetch_add(1, std::memory_order_relaxed);
        log::Warn("[dns-manager] responseChan 已满，丢弃响应: conn={}, msgId={}, domain={}",
                  fmt::ptr(sub.owner), gid, sub.domain);
        return;
    }
    log::Debug("[dns-manager] 响应已分发: conn={}, globalMsgId={}, originalMsgId={}, 域名={}",
               fmt::ptr(sub.owner), gid, sub.originalId, sub.domain);
}

// One loop per socket, ending when the socket is closed. A datagram must pass the checks on its
// source address, format, id, socket and question before it counts as an answer.
asio::awaitable<void> PacketConnManager::listen(std::shared_ptr<Socket> s) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(kReceiveBuffer);
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await s->sock.async_receive_from(asio::buffer(buf), from,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !s->sock.is_open()) co_return;
            log::Debug("[dns-manager] ReadFrom error: {}", ec.message());
            continue;
        }
        if (from != opts_.upstreams.direct) {
            counters_.forgedAnswers.fetch_add(1, std::memory_order_relaxed);
            log::Debug("[dns-manager] 对称NAT过滤，丢弃来自 {}:{} 的包", from.address().to_string(),
                       from.port());
            continue;
        }
        auto bytes = std::span(buf).first(n);
        auto answer = Message::Parse(bytes);
        if (!answer || !answer->IsResponse()) {
            counters_.badAnswers.fetch_add(1, std::memory_order_relaxed);
            log::Debug("[dns-manager] DNS 响应解析失败: {}",
                       answer ? std::string("not a response") : answer.error().message);
            continue;
        }
        std::unique_lock lk(mu_);
        auto it = subscribers_.find(answer->Id());
        if (it == subscribers_.end()) {
            counters_.unknownIds.fetch_add(1, std::memory_order_relaxed);
            log::Debug("[dns-manager] 收到未知 msgId={} 的响应（可能已超时清理）", answer->Id());
            continue;
        }
        // The answer must come in on the socket the query left by. A mismatch leaves the entry in
        // place, so the true answer can still be matched after it.
        if (it->second.socket != s || !questionMatches(it->second, *answer)) {
            counters_.forgedAnswers.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Taking the entry out under the lock lets one answer win: a duplicate finds no id. From
        // here `sub` belongs to this coroutine, and the lock is released before spawning or
        // queueing.
        Subscriber sub = std::move(it->second);
        subscribers_.erase(it);
        lk.unlock();
        sub.state = State::kReceived;
        Bytes data(bytes.begin(), bytes.end());
        if (answer->Truncated()) {
            log::Debug("[dns-manager] 响应被截断(TC=1): domain={}, 通过 TCP 重试", sub.domain);
            counters_.tcpRetries.fetch_add(1, std::memory_order_relaxed);
            asio::co_spawn(ex_, retryOverTcp(std::move(sub), std::move(data)), asio::detached);
            continue;
        }
        deliver(sub, std::move(data));
    }
}

// The subscriber has already left the table, so neither housekeeping nor Drop reaches it. The TCP
// answer must carry the global id, still present in `sub.query`, and repeat the question; deliver
// then restores the client's id.
asio::awaitable<void> PacketConnManager::retryOverTcp(Subscriber sub, Bytes truncated) {
    auto self = shared_from_this();
    auto full = co_await ExchangeOverTcp(opts_.upstreams.direct, sub.query, opts_.exchangeTimeout);
    if (full) {
        auto m = Message::Parse(*full);
        if (m && m->IsResponse() && m->Id() == WireId(sub.query) && questionMatches(sub, *m)) {
            deliver(sub, std::move(*full));
            co_return;
        }
        full = fail(m ? "answer does not match the query" : m.error().message);
    }
    // The truncated answer still tells the client to ask over TCP itself.
    log::Debug("[dns-manager] TCP 重试失败: domain={}, {}", sub.domain, full.error());
    deliver(sub, std::move(truncated));
}

// Removes subscribers whose answer never came and sweeps the caches. With a life of 10 s the tick
// is 5 s, so an entry goes when it is roughly 10 to 15 s old; the 10 ms floor keeps a very short
// life from making the loop spin.
asio::awaitable<void> PacketConnManager::housekeeping(std::shared_ptr<asio::steady_timer> timer) {
    auto self = shared_from_this();
    const auto tick = std::max<std::chrono::milliseconds>(opts_.subscriberLife / 2, std::chrono::milliseconds(10));
    auto nextSweep = std::chrono::steady_clock::now() + opts_.cacheSweepEvery;
    for (;;) {
        timer->expires_after(tick);
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lk(mu_);
            // Cancelling the timer reaches only a pending wait; if Close runs between two waits,
            // `closed_` ends the loop at the next tick.
            if (ec || closed_) co_return;
            const auto cutoff = std::chrono::steady_clock::now() - opts_.subscriberLife;
            std::size_t expired = 0, timedOut = 0;
            for (auto it = subscribers_.begin(); it != subscribers_.end();) {
                if (it->second.created < cutoff) {
                    (it->second.state == State::kTimeout ? timedOut : expired)++;
                    it = subscribers_.erase(it);
                } else {
                    ++it;
                }
            }
            if (expired + timedOut > 0)
                log::Debug("[dns-manager] 清理订阅者: 过期={}, 已超时={}", expired, timedOut);
        }
        if (std::chrono::steady_clock::now() >= nextSweep) {
            nextSweep = std::chrono::steady_clock::now() + opts_.cacheSweepEvery;
            const auto answers = cache_.CleanupExpired();
            const auto addresses = learned_.Sweep();
            log::Debug("[dns-manager] 清理缓存: 应答={}, 学习地址={}", answers, addresses);
        }
    }
}

// Called as the endpoint closes; the pointer is compared, never dereferenced. Answers to the
// erased queries find no subscriber in listen. An exchange already handed to askProxy or
// retryOverTcp runs on, and its Offer is refused.
void PacketConnManager::Drop(const PacketConn* conn) {
    std::size_t n = 0;
    {
        std::lock_guard lk(mu_);
        n = std::erase_if(subscribers_, [conn](const auto& kv) { return kv.second.owner == conn; });
    }
    log::Debug("[dns-manager] 清理实例订阅: conn={}, 数量={}", fmt::ptr(conn), n);
}

// Called by ReadFrom as the reader takes a reply, and it returns before the client gets the bytes.
// A reply no longer than a header, or one that does not parse, teaches nothing and is not cached.
void PacketConnManager::Observe(const Reply& reply) {
    if (reply.data.size() <= kHeaderSize) return;
    auto m = Message::Parse(reply.data);
    if (!m) return;
    auto q = m->FirstQuestion();
    const std::string name = q ? std::string(StripDot(q->name)) : std::string();
    const rules::Target target = rules::Match(name);
    const std::uint32_t ttl = ResponseTtl(*m);
    // What the service made up itself teaches the rules nothing, and a rejected name's
    // addresses may be shared with names that are not rejected.
    if (reply.source != ReplySource::kLocalPtr && reply.source != ReplySource::kLocalReject &&
        target != rules::Target::Reject) {
        // A cache hit gets here too, so its addresses are learned again each time it is read.
        Learnable facts = LearnableOf(*m);
        if (log::Enabled(log::Level::Debug)) {
            log::Debug("[dns][msg={}][{}] UDP响应结果: ips=[{}] domains=[{}]", m->Id(), name,
                       fmt::join(facts.ips, " "), fmt::join(facts.domains, " "));
        }
        if (!facts.ips.empty() || !facts.domains.empty())
            learned_.Learn(facts, target == rules::Target::Direct, ttl);
    }
    if (reply.source == ReplySource::kNetwork && q && q->type != kTypePTR && !m->Truncated() &&
        !m->Answers().empty()) {
        // The bytes go in with this client's id, which Write replaces on a hit. Replies with an
        // empty answer section are not stored, so asking again goes back to the upstream.
        cache_.Set(name, q->type, reply.data, ttl);
    }
    // What follows only builds one debug line, so it is skipped when that level is off.
    if (!q || !log::Enabled(log::Level::Debug)) return;
    std::string status, upstream;
    switch (reply.source) {
        case ReplySource::kNetwork: {
            status = "网络查询";
            if (target == rules::Target::Proxy) {
                auto r = resolver();
                upstream = r ? "DoT:" + r->GetServer() : std::string("DoT:未配置");
            } else {
                upstream = "直连DNS:" + opts_.upstreams.directText;
            }
            break;
        }
        case ReplySource::kCache: status = "缓存命中"; upstream = "缓存"; break;
        case ReplySource::kLocalPtr: status = "PTR本地"; upstream = "本地PTR"; break;
        case ReplySource::kLocalReject: status = "规则拒绝"; upstream = targetText(target); break;
    }
    log::Debug("[dns][msg={}] 查询: {}({}) | 响应: {} | 状态: {} | 上游: {}", m->Id(), name,
               TypeName(q->type), AnswerSummary(*m), status, upstream);
}

}  // namespace tavro::dns
