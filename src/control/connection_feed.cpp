/*
 * Pushes the registry's connection list to the watching clients from a timer loop that runs on one
 * strand. Watch adds an entry and starts the loop if it is idle; a tick takes a snapshot, picks
 * its targets under mu_, pushes with the lock released and re-arms. Releasing the handle from
 * Watch removes the entry, and removing the last one ends the loop. mu_ guards the watcher map and
 * the flags, while timer_ and last_ are touched on the strand alone once the feed is built.
 */
#include "control/connection_feed.hpp"

#include <boost/asio/post.hpp>

#include "control/client_session.hpp"
#include "control/connection_list.hpp"
#include "control/message.hpp"
#include "core/log.hpp"

namespace tavro::control {

namespace asio = boost::asio;

class ConnectionFeed::Subscription {
public:
    Subscription(std::weak_ptr<ConnectionFeed> feed, std::uint64_t key)
        : feed_(std::move(feed)), key_(key) {}
    ~Subscription() {
        if (auto f = feed_.lock()) f->unwatch(key_);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    std::weak_ptr<ConnectionFeed> feed_;
    std::uint64_t key_;
};

std::shared_ptr<ConnectionFeed> ConnectionFeed::New(
    std::shared_ptr<tun::ConnectionRegistry> registry, asio::any_io_executor executor,
    std::chrono::milliseconds period) {
    return std::shared_ptr<ConnectionFeed>(
        new ConnectionFeed(std::move(registry), std::move(executor), period));
}

ConnectionFeed::ConnectionFeed(std::shared_ptr<tun::ConnectionRegistry> registry,
                               asio::any_io_executor executor, std::chrono::milliseconds period)
    : registry_(std::move(registry)),
      period_(period),
      strand_(asio::make_strand(std::move(executor))),
      timer_(strand_) {}

std::shared_ptr<void> ConnectionFeed::Watch(const std::shared_ptr<ClientSession>& client) {
    std::lock_guard lk(mu_);
    // The empty weak_ptr makes this handle inert. Key 0 is never a real watch, as lastKey_ is
    // incremented before use.
    if (stopped_) return std::make_shared<Subscription>(std::weak_ptr<ConnectionFeed>(), 0);
    std::uint64_t key = ++lastKey_;
    watchers_.emplace(key, Watcher{client, false});
    if (!ticking_) {
        ticking_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->arm(); });
    }
    // The handle refers to the feed weakly, so a client holding it does not keep the feed alive.
    return std::make_shared<Subscription>(weak_from_this(), key);
}

void ConnectionFeed::unwatch(std::uint64_t key) {
    std::lock_guard lk(mu_);
    // After Stop the key is already gone; the erase then does nothing, and ticking_ is false, so
    // no second cancel is posted.
    watchers_.erase(key);
    if (watchers_.empty() && ticking_) {
        ticking_ = false;
        cancelTimer();
    }
}

void ConnectionFeed::Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    watchers_.clear();
    ticking_ = false;
    cancelTimer();
}

std::size_t ConnectionFeed::Watchers() const {
    std::lock_guard lk(mu_);
    return watchers_.size();
}

bool ConnectionFeed::Ticking() const {
    std::lock_guard lk(mu_);
    return ticking_;
}

void ConnectionFeed::cancelTimer() {
    // Posted because callers may be on other threads and the timer must not be used from two at
    // once.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

void ConnectionFeed::arm() {
    // Re-arming cancels a wait still pending, so there is never more than one.
    timer_.expires_after(period_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // A cancelled wait arrives with an error and ends here without re-arming.
        if (!ec) self->tick();
    });
}

void ConnectionFeed::tick() {
    {
        std::lock_guard lk(mu_);
        // A wait that had already expired when it was cancelled still gets here, so the flag
        // decides.
        if (!ticking_) return;
    }
    auto list = registry_->Snapshot();
    bool changed = !last_ || *last_ != list;
    // Declared outside the locked block: if dropping a target destroys its client, the held handle
    // calls unwatch, which locks mu_ and would deadlock under it.
    std::vector<std::shared_ptr<ClientSession>> targets;
    {
        std::lock_guard lk(mu_);
        // The snapshot was taken unlocked, so the last watcher may have left meanwhile.
        if (!ticking_) return;
        for (auto& [key, w] : watchers_) {
            if (!changed && w.primed) continue;
            if (auto c = w.client.lock()) targets.push_back(std::move(c));
            w.primed = true;
        }
    }
    if (!targets.empty()) {
        log::Debug("[connections] Pushing {} connection(s) to {} client(s)", list.size(),
                   targets.size());
        std::string text = NewSEvent(std::string(kConnectionsUpdateEvent), ConnectionListJson(list))
                               .String();
        for (auto& c : targets) c->Push(text);
    }
    last_ = std::move(list);
    arm();
}

}  // namespace tavro::control
