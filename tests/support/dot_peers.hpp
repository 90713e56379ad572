// Peers for the DNS-over-TLS upstream's tests, all on loopback: a real unbound serving DNS over
// TLS from names the test writes, a TCP relay in front of it that counts connections (so reuse
// and redial are seen from the server's side), and a TLS peer that answers with a tampered
// message.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

namespace tavro::test {

// A free TCP port on 127.0.0.1 at the moment of the call.
std::uint16_t FreeLoopbackPort();

class UnboundDoT {
  public:
    // Null (with `why`) when unbound is not installed or did not come up. `localData` holds
    // unbound local-data lines ("a.test. 30 IN A 10.0.0.1"), all under the static zone "test.".
    static std::unique_ptr<UnboundDoT> Start(const std::filesystem::path& dir, const TestPki& pki,
                                             const std::vector<std::string>& localData,
                                             std::string* why);
    ~UnboundDoT();
    std::uint16_t Port() const { return port_; }

  private:
    UnboundDoT() = default;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Relays TCP connections from its own loopback port to 127.0.0.1:target, counting them.
class TcpRelay {
  public:
    explicit TcpRelay(std::uint16_t target);
    ~TcpRelay();
    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_->load(); }
    // Closes every relayed connection (the listener stays).
    void DropAll();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// A TLS server with the test certificate that reads framed DNS queries and writes back
// whatever `answer` makes of each.
class TamperingDoT {
  public:
    using Answer = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>;
    TamperingDoT(const TestPki& pki, Answer answer);
    ~TamperingDoT();
    std::uint16_t Port() const { return port_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace tavro::test
