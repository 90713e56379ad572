/*
 * Hands queries to a shared DNS-over-TLS client and replaces that client when it has closed. Query
 * and Exchange both go through one retry helper, which borrows a client, runs the call and tries
 * once more if the connection was lost. The client list and the closed flag are guarded by a
 * mutex, while a background loop on the pool's strand closes clients left idle. Each borrowed
 * client carries a pending count, which the clean-up respects.
 */
#include "dns/dot_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "dns/dot_tls.hpp"

namespace tavro::dns {

namespace asio = boost::asio;

std::shared_ptr<DoTPool> DoTPool::New(asio::any_io_executor ex, std::string server,
                                      DoTPoolOptions options,
                                      std::shared_ptr<asio::ssl::context> tls,
                                      DoTClientOptions clientOptions) {
    // Unusable settings fall back to defaults here, before the constructor reserves space and the
    // loop derives its period from them.
    if (options.MaxConns < 1) options.MaxConns = 5;
    if (options.IdleTimeout <= std::chrono::milliseconds::zero())
        options.IdleTimeout = std::chrono::seconds(60);
    if (!tls) tls = NewDoTTlsContext();
    std::shared_ptr<DoTPool> p(
        new DoTPool(std::move(ex), std::move(server), options, std::move(tls), clientOptions));
    log::Debug("[dot-pool] 创建连接池: server={}, maxConns={}, idleTimeout={}", p->server_,
               options.MaxConns, FormatDuration(options.IdleTimeout));
    // The loop holds a reference to the pool, so the pool stays alive until Close ends the loop,
    // even after callers drop theirs.
    asio::co_spawn(p->strand_, idleLoop(p), asio::detached);
    return p;
}

DoTPool::DoTPool(asio::any_io_executor ex, std::string server, DoTPoolOptions options,
                 std::shared_ptr<asio::ssl::context> tls, DoTClientOptions clientOptions)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      server_(std::move(server)),
      options_(options),
      tls_(std::move(tls)),
      clientOptions_(clientOptions),
      tick_(strand_) {
    clients_.reserve(static_cast<std::size_t>(options_.MaxConns));
}

Result<std::shared_ptr<DoTClient>> DoTPool::getClient() {
    std::lock_guard lock(mu_);
    if (closed_) return fail("pool is closed");
    // A client closes itself after an I/O error or a refused answer; removing it here is what
    // makes a retry get a new one.
    std::erase_if(clients_, [](const auto& c) { return c->Closed(); });
    std::shared_ptr<DoTClient> c;
    if (!clients_.empty()) {
        // Clients are added only to an empty list, so it holds at most one and the index comes out
        // as 0.
        c = clients_[(next_.fetch_add(1) + 1) % clients_.size()];
    } else {
        c = DoTClient::New(ex_, server_, tls_, clientOptions_);
        clients_.push_back(c);
        log::Info("[dot-pool] 创建新连接，当前连接数: {}", clients_.size());
    }
    // Counted under the pool lock, so the idle clean-up never closes a client handed out.
    ++c->pending;
    return c;
}

template <class T, class Call>
asio::awaitable<Result<T>> DoTPool::withClient(SteadyTime deadline, Call call) {
    // A resolver closes a connection it has left quiet for a while, often sooner than our idle
    // limit; the query that finds it so is asked once more on a new connection (DNS queries may
    // be repeated safely) instead of going unanswered.
    Result<T> r = fail("pool is closed");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto c = getClient();
        if (!c) co_return std::unexpected(c.error());
        auto client = *c;
        r = co_await call(client);
        // Balances the increment in getClient; without it the client would look busy to the
        // clean-up from then on.
        --client->pending;
        // Only a lost connection is asked again, and only while time remains. A timeout carries no
        // such code and ends the loop at once.
        if (r || !r.error().is(kDoTConnectionLost) ||
            std::chrono::steady_clock::now() >= deadline)
            break;
        log::Debug("[dot-pool] connection to {} lost ({}), asking again on a new one", server_,
                   r.error());
    }
    co_return r;
}

asio::awaitable<Result<DoTAnswer>> DoTPool::Query(std::string name, std::uint16_t qtype,
                                                  SteadyTime deadline) {
    // Capturing by reference is sound because this coroutine's frame outlives the awaited helper.
    // The name is copied for each attempt, so the second one still has it.
    co_return co_await withClient<DoTAnswer>(
        deadline, [&](std::shared_ptr<DoTClient> c) { return c->Query(name, qtype, deadline); });
}

asio::awaitable<Result<Bytes>> DoTPool::Exchange(Bytes query, SteadyTime deadline) {
    co_return co_await withClient<Bytes>(
        deadline, [&](std::shared_ptr<DoTClient> c) { return c->Exchange(query, deadline); });
}

int DoTPool::ActiveConnections() const {
    std::lock_guard lock(mu_);
    int n = 0;
    // Closed clients can stay listed until the next getClient, hence the check.
    for (const auto& c : clients_) n += c->Closed() ? 0 : 1;
    return n;
}

void DoTPool::cleanupIdle() {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(clients_, [&](const std::shared_ptr<DoTClient>& c) {
        // A long-running query does not refresh the last-use time until it succeeds, so the count
        // has to protect it.
        if (c->pending > 0) return false;
        auto idle = now - c->LastUsed();
        if (idle <= options_.IdleTimeout) return false;
        log::Info("[dot-pool] 关闭空闲连接: idle={}", FormatDuration(idle));
        c->Close();
        return true;
    });
}

asio::awaitable<void> DoTPool::idleLoop(std::shared_ptr<DoTPool> self) {
    // With a limit of 60 seconds the check runs every 30, so an unused client is closed roughly 60
    // to 90 seconds after its last use.
    const auto period = self->options_.IdleTimeout / 2;
    for (;;) {
        {
            // The lock has its own block so that it is not held across the wait below.
            std::lock_guard lock(self->mu_);
            if (self->closed_) co_return;
        }
        self->tick_.expires_after(period);
        auto [ec] = co_await self->tick_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        self->cleanupIdle();
    }
}

void DoTPool::Close() {
    std::vector<std::shared_ptr<DoTClient>> clients;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        // Taken out under the lock and closed after it is released; a later getClient fails on the
        // flag.
        clients.swap(clients_);
    }
    // The tick belongs to the loop's strand; the loop sees the flag on its next round.
    asio::post(strand_, [self = shared_from_this()] { self->tick_.cancel(); });
    for (auto& c : clients) c->Close();
    log::Info("[dot-pool] 连接池已关闭");
}

}  // namespace tavro::dns
