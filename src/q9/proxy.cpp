/*
 * Turns flow descriptions into dials on the session dialer and wraps the outcome as a plain stream
 * for TCP or a datagram adapter for UDP. Both dial paths build a network and address text, await
 * the dialer, and send failures through reportDialError, which passes only switch-service errors
 * on to the registered callback. The remaining methods forward to the dialer.
 */
#include "q9/proxy.hpp"

#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavro::q9 {

std::string NetworkText(Metadata::Network n) {
    switch (n) {
        case Metadata::Network::TCP:
            return "tcp";
        case Metadata::Network::UDP:
            return "udp";
    }
    // Reached only by a value cast from outside the enum: 7 gives "network(7)".
    return fmt::format("network({})", static_cast<int>(n));
}

std::string DestinationText(const Metadata& m) {
    // An IP address wins over a name. With neither, the port is dropped too and the text is empty.
    if (!m.dstIP) return m.dstHost.empty() ? std::string() : fmt::format("{}:{}", m.dstHost, m.dstPort);
    // Brackets keep the port apart from the colons of the address: 2001:db8::1 with port 53 gives
    // "[2001:db8::1]:53".
    if (m.dstIP->is_v6()) return fmt::format("[{}]:{}", m.dstIP->to_string(), m.dstPort);
    return fmt::format("{}:{}", m.dstIP->to_string(), m.dstPort);
}

Proxy::Proxy(std::string_view url, const std::vector<std::string>& addrs, DialerOptions opts) {
    log::Debug("[q9-proxy] Creating proxy: addrs={}", fmt::join(addrs, ","));
    dialer_ = GetDialer(url, addrs, std::move(opts));
}

std::shared_ptr<Proxy> NewProxy(std::string_view url, const std::vector<std::string>& addrs,
                                DialerOptions opts) {
    return std::make_shared<Proxy>(url, addrs, std::move(opts));
}

void Proxy::SetErrorCallback(ErrorEventCallback f) {
    std::unique_lock lock(errorCallbackMu_);
    errorCallback_ = std::move(f);
}

void Proxy::reportDialError(std::string_view kind, const Error& err, const std::string& network,
                            const std::string& address) {
    log::Warn("[q9-proxy] Failed to dial {} {}://{}: {}", kind, network, address, err.message);
    if (!IsSwitchServiceError(err)) return;
    log::Warn("[q9-proxy] Switch service error detected for {} {}://{}: {}", kind, network, address,
              err.message);
    fireError(err, network, address);
}

void Proxy::fireError(const Error& err, const std::string& network, const std::string& address) {
    std::shared_lock lock(errorCallbackMu_);
    if (!errorCallback_) return;
    // The callback runs later, outside errorCallbackMu_, so it may call SetErrorCallback without
    // deadlock.
    asio::post(runtime::Io().get_executor(),
               [f = errorCallback_, err, network, address] { f(err, network, address); });
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> Proxy::DialContext(Metadata m) {
    auto network = NetworkText(m.network);
    auto address = m.network == Metadata::Network::TCP ? DestinationText(m) : std::string();
    log::Debug("[q9-proxy] Dialing TCP connection: {}://{}", network, address);
    // This copy lives in the coroutine frame across the wait. The Proxy must still outlive the
    // call, since a failure is reported through its members.
    auto dialer = dialer_;
    auto r = co_await dialer.DialContext(network, address);
    if (!r) {
        reportDialError("TCP", r.error(), network, address);
        co_return std::unexpected(r.error());
    }
    co_return r->stream;
}

asio::awaitable<Result<std::shared_ptr<streamToPacketConnAdapter>>> Proxy::DialUDP(Metadata m) {
    auto network = NetworkText(m.network);
    auto address = m.network == Metadata::Network::UDP ? DestinationText(m) : std::string();
    log::Info("[q9-proxy] Dialing UDP connection: {}://{} (src: {}, dst: {})", network, address,
              m.sourceAddr, m.targetAddr);
    auto dialer = dialer_;
    // The dialer is given "udp" whatever m.network holds; the network text serves only the logs
    // and the error callback.
    auto r = co_await dialer.DialContext("udp", address);
    if (!r) {
        reportDialError("UDP", r.error(), network, address);
        co_return std::unexpected(r.error());
    }
    // A dial can succeed without an association, and the adapter below is built on one.
    if (!r->udp) co_return fail("socks5 udp associate failed: no association");
    // Stays the unspecified endpoint for a destination known only by name; the adapter also
    // receives m.targetAddr.
    boost::asio::ip::udp::endpoint remote;
    if (m.dstIP) remote = {*m.dstIP, m.dstPort};
    auto adapter =
        std::make_shared<streamToPacketConnAdapter>(r->udp, remote, m.targetAddr, m.sourceAddr);
    log::Trace("[q9-proxy] UDP packet adapter created for {}://{}", network, address);
    co_return adapter;
}

void Proxy::ForceCloseSessions() {
    log::Info("[q9-proxy] Force closing all sessions (system wake)");
    dialer_.ForceCloseSessions();
}

void Proxy::ResetHealth() {
    log::Info("[q9-proxy] Resetting health status for all dialers (network change)");
    dialer_.ResetHealth();
}

void Proxy::Close() {
    log::Info("[q9-proxy] Closing proxy and underlying dialer");
    dialer_.Close();
}

}  // namespace tavro::q9
