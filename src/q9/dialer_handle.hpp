// The public face of the session dialer, as the proxy holds it. Built without addresses it has
// no dialer behind it and answers every call as a dialer that cannot work.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "q9/dialer.hpp"

namespace tavro::q9 {

class Dialer {
  public:
    Dialer() = default;
    explicit Dialer(std::shared_ptr<multipathWSDialer> impl) : impl_(std::move(impl)) {}
    asio::awaitable<Result<Socks5Conn>> DialContext(std::string network, std::string address);
    bool IsHealthy() const;
    VirtualConnStatus GetVirtualConnStatus() const;
    MultipathState GetMultipathState() const;
    void ForceCloseSessions();
    asio::awaitable<Result<void>> Connect();
    void ResetHealth();
    void Close();
    bool IsClosed() const;
    const std::shared_ptr<multipathWSDialer>& impl() const { return impl_; }

  private:
    std::shared_ptr<multipathWSDialer> impl_;
};

Dialer GetDialer(std::string_view url, const std::vector<std::string>& addrs, DialerOptions opts);

}  // namespace tavro::q9
