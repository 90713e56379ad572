// What the virtual resolver asks of the encrypted upstream that resolves PROXY names through the
// tunnel: an answer for a name and type through its caches, or the client's own message relayed
// as it is for what those caches cannot hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "dns/message.hpp"

namespace tavro::dns {

class ProxyResolver {
  public:
    virtual ~ProxyResolver() = default;

    // A complete packed response for (name, qtype) through the memory, disk and stale layers;
    // its id is not significant (the caller sets its client's). Fails when no layer and no
    // upstream has an address answer.
    virtual boost::asio::awaitable<Result<Bytes>> Query(std::string name, std::uint16_t qtype,
                                                        bool isProxy,
                                                        std::chrono::steady_clock::time_point deadline) = 0;

    // `query` sent upstream as it is and the upstream's answer returned whole, whatever its type
    // and rcode (NXDOMAIN and NODATA included), after checking that its id and question match.
    virtual boost::asio::awaitable<Result<Bytes>> Exchange(Bytes query,
                                                           std::chrono::steady_clock::time_point deadline) = 0;

    // "host:port" of the upstream, for log lines.
    virtual std::string GetServer() const = 0;
};

}  // namespace tavro::dns
