/*
 * Keeps one listener for each kind of event and, when an event fires, posts a copy of that
 * listener with its arguments to the shared runtime executor. Setters hold the mutex exclusively
 * and triggers hold it shared, so triggers on different threads do not block one another. The lock
 * covers only the lookup and the post, so a listener may itself call a setter without deadlock.
 */
#include "q9/notifications.hpp"

#include <mutex>

#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavro::q9 {
namespace {

template <class F>
void startTask(F f) {
    // Post, unlike dispatch, never runs the function inside the call, even on a runtime thread, so
    // no listener starts on a stack that still holds mu_.
    asio::post(runtime::Io().get_executor(), std::move(f));
}

}  // namespace

void TunnelNotifications::SetAuthErrorCallback(AuthErrorCallback f) {
    std::unique_lock lock(mu_);
    auth_ = std::move(f);
    log::Debug("[q9] Auth error callback registered");
}
void TunnelNotifications::SetConnectionErrorCallback(ConnectionErrorCallback f) {
    std::unique_lock lock(mu_);
    connError_ = std::move(f);
    log::Debug("[q9] Connection error callback registered");
}
void TunnelNotifications::SetAllAddrsFailedCallback(AllAddrsFailedCallback f) {
    std::unique_lock lock(mu_);
    allFailed_ = std::move(f);
    log::Debug("[q9] All addrs failed callback registered");
}
void TunnelNotifications::SetMultipathStateChangeCallback(MultipathStateChangeCallback f) {
    std::unique_lock lock(mu_);
    state_ = std::move(f);
    log::Debug("[q9] Multipath state change callback registered");
}

void TunnelNotifications::triggerAuthErrorCallback(int status) const {
    std::shared_lock lock(mu_);
    if (!auth_) {
        log::Warn("[q9] Auth error callback not set, status {} ignored", status);
        return;
    }
    log::Debug("[q9] Triggering auth error callback for status {}", status);
    // The task owns its copy of the listener, so one replaced after this point can still be called
    // once for this event.
    startTask([f = auth_, status] { f(status); });
}

void TunnelNotifications::triggerConnectionErrorCallback(const ConnectionError& e) const {
    std::shared_lock lock(mu_);
    if (!connError_) return;
    log::Debug("[q9] Triggering connection error callback: category={}, address={}, retries={}",
               ToString(e.Category), e.Address, e.Retries);
    // The error is copied whole because e belongs to the caller and may be gone when the task
    // runs.
    startTask([f = connError_, e] { f(e.Category, e.Err, e.Address, e.Retries); });
}

void TunnelNotifications::triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs,
                                                        const Error& last, int totalTries) const {
    std::shared_lock lock(mu_);
    if (!allFailed_) return;
    log::Debug("[q9] Triggering all addrs failed callback: addrs={}, totalTries={}", addrs.size(),
               totalTries);
    startTask([f = allFailed_, addrs, last, totalTries] { f(addrs, last, totalTries); });
}

void TunnelNotifications::triggerMultipathStateChangeCallback(MultipathState from,
                                                              MultipathState to) const {
    std::shared_lock lock(mu_);
    if (!state_) return;
    log::Debug("[q9] Triggering multipath state change callback: {} -> {}", ToString(from),
               ToString(to));
    startTask([f = state_, from, to] { f(from, to); });
}

}  // namespace tavro::q9
