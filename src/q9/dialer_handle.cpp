/*
 * Forwards calls on a handle to the shared dialer behind it and supplies fixed answers when there
 * is none: dials fail with NotInitialized, the state reads as disconnected, degraded and closed,
 * and the commands do nothing.
 */
#include "q9/dialer_handle.hpp"

#include "core/log.hpp"

namespace tavro::q9 {

Dialer GetDialer(std::string_view url, const std::vector<std::string>& addrs, DialerOptions opts) {
    if (addrs.empty()) {
        log::Warn("[dialer] No addrs provided, returning nil dialer");
        return Dialer();
    }
    auto d = multipathWSDialer::New(url, addrs, std::move(opts));
    log::Info("[dialer] Created multipathWSDialer with {} addrs", addrs.size());
    return Dialer(std::move(d));
}

asio::awaitable<Result<Socks5Conn>> Dialer::DialContext(std::string network, std::string address) {
    if (!impl_) co_return std::unexpected(DialerError(DialerErrc::NotInitialized));
    // This copy in the coroutine frame keeps the dialer alive while the dial is suspended, even if
    // the handle is reassigned or destroyed meanwhile.
    auto impl = impl_;
    auto r = co_await impl->DialContext(std::move(network), std::move(address));
    co_return r;
}
asio::awaitable<Result<void>> Dialer::Connect() {
    if (!impl_) co_return std::unexpected(DialerError(DialerErrc::NotInitialized));
    auto impl = impl_;
    co_return co_await impl->Connect();
}
bool Dialer::IsHealthy() const {
    return impl_ && impl_->IsHealthy();
}
VirtualConnStatus Dialer::GetVirtualConnStatus() const {
    return impl_ ? impl_->GetVirtualConnStatus() : VirtualConnStatus::Disconnected;
}
MultipathState Dialer::GetMultipathState() const {
    return impl_ ? impl_->GetMultipathState() : MultipathState::Degraded;
}
void Dialer::ForceCloseSessions() {
    if (impl_) impl_->ForceCloseSession();
}
void Dialer::ResetHealth() {
    if (impl_) impl_->ResetHealth();
}
void Dialer::Close() {
    if (impl_) impl_->Close();
}
bool Dialer::IsClosed() const {
    // An empty handle counts as closed, so testing IsClosed alone also covers the no-address case.
    return !impl_ || impl_->IsClosed();
}

}  // namespace tavro::q9
