/*
 * Answers DNS lookups from memory, then from disk for PROXY names, and then from the encrypted
 * upstream. When the upstream fails, a recently expired disk entry may be served while a detached
 * refresh asks again. Query and Resolve share one lookup and differ only in what they return,
 * whereas Exchange goes straight to the pool. Two loops on the strand expire memory entries and
 * save the disk cache until Close stops them.
 */
#include "dns/dot_resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dns/dot_response.hpp"

namespace tavro::dns {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The upstream failed to answer in a way another layer may make up for: no answer at all, or a
// server failure without addresses.
bool upstreamFailed(const Result<DoTAnswer>& r) {
    // An NXDOMAIN without addresses is a real answer and not a failure, so it never brings up a
    // stale entry.
    return !r || (r->answers.empty() && r->rcode == kRcodeServFail);
}

}  // namespace

std::shared_ptr<DoTResolver> DoTResolver::New(asio::any_io_executor ex, DoTResolverOptions options,
                                              std::shared_ptr<asio::ssl::context> tls,
                                              DoTClientOptions clientOptions) {
    if (options.IdleTimeout <= std::chrono::milliseconds::zero())
        options.IdleTimeout = std::chrono::seconds(60);
    if (options.MaxPoolConns < 1) options.MaxPoolConns = 5;
    // The pool is built first because it reads the options, which the next statement moves away.
    auto pool = DoTPool::New(ex, options.Server, {options.MaxPoolConns, options.IdleTimeout},
                             std::move(tls), clientOptions);
    std::shared_ptr<DoTResolver> r(new DoTResolver(ex, std::move(options), std::move(pool)));
    asio::co_spawn(r->strand_, cleanupLoop(r), asio::detached);
    // Without a cache path there is no disk cache, and the save loop, which dereferences it, must
    // not start.
    if (r->disk_) asio::co_spawn(r->strand_, saveLoop(r), asio::detached);
    log::Debug("[dot-resolver] 创建解析器: server={}, cachePath={}", r->options_.Server,
               r->options_.CachePath);
    return r;
}

DoTResolver::DoTResolver(asio::any_io_executor ex, DoTResolverOptions options,
                         std::shared_ptr<DoTPool> pool)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      options_(std::move(options)),
      pool_(std::move(pool)),
      cleanupTick_(strand_),
      saveTick_(strand_) {
    if (!options_.CachePath.empty()) disk_ = std::make_unique<DiskCache>(options_.CachePath);
}

std::string DoTResolver::GetServer() const { return options_.Server; }

// Turns upstream addresses into a response and keeps it: in memory for every name, on disk for
// PROXY names only. Both caches use the same TTL, after clamping.
Result<Bytes> DoTResolver::store(const std::string& name, std::uint16_t qtype, bool isProxy,
                                 const std::vector<std::string>& answers, std::uint32_t ttl) {
    if (isProxy) ttl = ClampProxyTtl(ttl);
    auto response = buildDNSResponse(name, qtype, answers, ttl);
    // A response that cannot be built is returned as the error before either cache is touched.
    if (!response) return response;
    memory_.Set(name, qtype, *response, ttl);
    if (isProxy && disk_) {
        auto now = UnixNow();
        // Expiry is an absolute time: a TTL of 300 stored at second 1000 gives 1300.
        disk_->Set(DiskCacheEntry{name, qtype, answers, ttl, now + ttl, now, true});
    }
    return response;
}

// Tries the sources from cheapest to dearest and records which one answered. Disk hits and fresh
// addresses are copied into memory, so a repeated query stops at the first step.
asio::awaitable<Result<DoTResolver::Found>> DoTResolver::lookup(std::string name,
                                                                std::uint16_t qtype, bool isProxy,
                                                                SteadyTime deadline) {
    if (auto hit = memory_.Get(name, qtype)) {
        log::Debug("[dot-resolver] 内存缓存命中: {}", name);
        // The address list stays empty here, since memory keeps only the packed response; Resolve
        // extracts the addresses when it needs them.
        co_return Found{std::move(*hit), {}, kSourceMemory};
    }
    if (isProxy && disk_) {
        if (auto e = disk_->Get(name, qtype)) {
            log::Debug("[dot-resolver] 磁盘缓存命中: {}", name);
            auto response = buildDNSResponse(name, qtype, e->Answers, e->TTL);
            if (!response) co_return std::unexpected(response.error());
            memory_.Set(name, qtype, *response, e->TTL);
            co_return Found{std::move(*response), e->Answers, kSourceDisk};
        }
    }
    auto r = co_await pool_->Query(name, qtype, deadline);
    // All conditions are needed: the upstream failed, stale use is enabled, and the name is a
    // PROXY name with a disk cache behind it.
    if (upstreamFailed(r) && options_.EnableStaleUse && isProxy && disk_) {
        if (auto e = disk_->GetStale(name, qtype)) {
            log::Info("[dot-resolver] 使用过期缓存（Stale）: {}", name);
            startRefresh(name, qtype);
            // Not kept in memory: the next query tries the upstream again.
            auto response = buildDNSResponse(name, qtype, e->Answers, e->TTL);
            if (!response) co_return std::unexpected(response.error());
            co_return Found{std::move(*response), e->Answers, kSourceStale};
        }
    }
    // Reached when no stale entry could help. A server failure that did arrive is not an error
    // here and is passed on below.
    if (!r) co_return std::unexpected(r.error());
    if (r->answers.empty()) {
        log::Debug("[dot-resolver] {} {}: upstream answer without addresses passed on (rcode {})",
                   name, TypeName(qtype), r->rcode);
        // The upstream's own message is returned unchanged, so its rcode reaches the client, and
        // it is stored in neither cache.
        co_return Found{std::move(r->message), {}, kSourceNetwork, true};
    }
    auto response = store(name, qtype, isProxy, r->answers, r->ttl);
    if (!response) co_return std::unexpected(response.error());
    co_return Found{std::move(*response), std::move(r->answers), kSourceNetwork};
}

asio::awaitable<Result<Bytes>> DoTResolver::Query(std::string name, std::uint16_t qtype,
                                                  bool isProxy, SteadyTime deadline) {
    auto f = co_await lookup(std::move(name), qtype, isProxy, deadline);
    if (!f) co_return std::unexpected(f.error());
    co_return std::move(f->response);
}

asio::awaitable<Result<Resolved>> DoTResolver::Resolve(std::string name, std::uint16_t qtype,
                                                       bool isProxy, SteadyTime deadline) {
    // The name is copied rather than moved, because the error message below still needs it.
    auto f = co_await lookup(name, qtype, isProxy, deadline);
    if (!f) co_return std::unexpected(f.error());
    if (f->source == kSourceMemory) {
        if (auto m = Message::Parse(f->response)) f->answers = AnswerAddresses(*m);
    }
    // Unlike Query, this treats an answer without addresses as an error, since the caller wants
    // addresses.
    if (f->answers.empty()) co_return failf("no answer for {}", name);
    co_return Resolved{std::move(f->answers), std::string(f->source)};
}

// Neither reads nor fills the caches.
asio::awaitable<Result<Bytes>> DoTResolver::Exchange(Bytes query, SteadyTime deadline) {
    co_return co_await pool_->Exchange(std::move(query), deadline);
}

// Returns at once: the refresh runs detached, and the shared pointer passed to it keeps the
// resolver alive until it ends.
void DoTResolver::startRefresh(std::string name, std::uint16_t qtype) {
    asio::co_spawn(ex_, refresh(shared_from_this(), std::move(name), qtype, true), asio::detached);
}

asio::awaitable<void> DoTResolver::refresh(std::shared_ptr<DoTResolver> self, std::string name,
                                           std::uint16_t qtype, bool isProxy) {
    // Uses a limit of its own, as the deadline of the query that started it may already have
    // passed.
    auto r = co_await self->pool_->Query(name, qtype,
                                         std::chrono::steady_clock::now() + kRefreshLimit);
    // A failed refresh leaves the stale entry alone, so it can still be served until its grace
    // period ends.
    if (!r || r->answers.empty()) {
        std::string why = r ? fmt::format("no answer for {}", name) : r.error().message;
        log::Warn("[dot-resolver] 后台刷新失败: {}: {}", name, why);
        co_return;
    }
    if (auto s = self->store(name, qtype, isProxy, r->answers, r->ttl); !s) {
        log::Warn("[dot-resolver] 后台刷新失败: {}: {}", name, s.error());
        co_return;
    }
    log::Info("[dot-resolver] 后台刷新成功: {} -> [{}]", name, fmt::join(r->answers, " "));
}

asio::awaitable<void> DoTResolver::cleanupLoop(std::shared_ptr<DoTResolver> self) {
    while (!self->closed_) {
        self->cleanupTick_.expires_after(kCleanupPeriod);
        auto [ec] = co_await self->cleanupTick_.async_wait(kAwait);
        // Close cancels the timer, which ends the loop here without waiting for the period to run
        // out.
        if (ec) co_return;
        if (auto n = self->memory_.CleanupExpired(); n > 0)
            log::Debug("[dns-cache] 清理过期缓存条目: {}个", n);
    }
}

asio::awaitable<void> DoTResolver::saveLoop(std::shared_ptr<DoTResolver> self) {
    while (!self->closed_) {
        self->saveTick_.expires_after(kSavePeriod);
        auto [ec] = co_await self->saveTick_.async_wait(kAwait);
        // The flag is checked again because the wait may have completed just before Close
        // cancelled the timer; Close does the last save itself.
        if (ec || self->closed_) co_return;
        // File I/O stays off the network threads.
        auto saved = co_await asio::co_spawn(
            runtime::Blocking(),
            [self]() -> asio::awaitable<Result<void>> { co_return self->disk_->Save(); },
            asio::use_awaitable);
        if (!saved) log::Warn("[dot-resolver] 定期保存失败: {}", saved.error());
    }
}

// Without a disk cache there is nothing to write, which counts as success.
Result<void> DoTResolver::SaveCache() {
    if (!disk_) return {};
    return disk_->Save();
}

void DoTResolver::Close() {
    std::lock_guard lock(mu_);
    // The exchange lets only the first call go on. A concurrent second call waits on the mutex, so
    // it returns after the final save.
    if (closed_.exchange(true)) return;
    // The timers belong to the strand and are cancelled there; the captured pointer keeps the
    // resolver alive until then.
    asio::post(strand_, [self = shared_from_this()] {
        self->cleanupTick_.cancel();
        self->saveTick_.cancel();
    });
    // Runs on the calling thread, so the cache has been written, or the attempt has failed, when
    // Close returns. A failure does not stop the shutdown.
    if (disk_) (void)disk_->Save();
    pool_->Close();
    log::Info("[dot-resolver] 解析器已关闭");
}

}  // namespace tavro::dns
