// What the tunnel client tells whoever listens: refused credentials, an address past its retry
// limit, a session creation in which every address failed, and changes of the connection state.
// The owner of the proxies (the service, or a tool) makes one and hands it to each dialer it
// builds; the listeners may be set before or after the dialers exist. Each notification runs on
// a task of its own with copies of its arguments, so the firing code never waits for it and never
// runs it under one of its locks.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "q9/errors.hpp"
#include "q9/multipath.hpp"

namespace tavro::q9 {

class TunnelNotifications {
  public:
    using AuthErrorCallback = std::function<void(int status)>;
    using ConnectionErrorCallback =
        std::function<void(ErrorCategory category, Error err, std::string address, int retries)>;
    using AllAddrsFailedCallback =
        std::function<void(std::vector<std::string> addrs, Error lastError, int totalTries)>;
    using MultipathStateChangeCallback =
        std::function<void(MultipathState from, MultipathState to)>;

    // Each replaces its listener; an empty function stops it.
    void SetAuthErrorCallback(AuthErrorCallback f);
    void SetConnectionErrorCallback(ConnectionErrorCallback f);
    void SetAllAddrsFailedCallback(AllAddrsFailedCallback f);
    void SetMultipathStateChangeCallback(MultipathStateChangeCallback f);

    void triggerAuthErrorCallback(int status) const;
    void triggerConnectionErrorCallback(const ConnectionError& e) const;
    void triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs, const Error& last,
                                       int totalTries) const;
    void triggerMultipathStateChangeCallback(MultipathState from, MultipathState to) const;

  private:
    mutable std::shared_mutex mu_;
    AuthErrorCallback auth_;
    ConnectionErrorCallback connError_;
    AllAddrsFailedCallback allFailed_;
    MultipathStateChangeCallback state_;
};

}  // namespace tavro::q9
