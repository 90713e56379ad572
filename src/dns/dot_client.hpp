// One DNS-over-TLS connection (RFC 7858): dialled on its first query, then carrying one query
// at a time with the two-byte length prefix of DNS over TCP. An I/O error, a refused answer or
// a close ends the connection for good; its pool then makes another client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "dns/dot_server.hpp"
#include "dns/message.hpp"

namespace tavro::dns {

using SteadyTime = std::chrono::steady_clock::time_point;

// Carried by errors of a connection that ended under a query (the peer closed it, a reset, a
// client closed meanwhile) rather than by a slow or refused answer: asking again on a new
// connection may well succeed.
inline const std::error_code kDoTConnectionLost = std::make_error_code(std::errc::connection_reset);

struct DoTClientOptions {
    std::chrono::milliseconds dialTimeout{10'000};
    // A stalled handshake would hold the connection, and every query queued behind it, forever.
    std::chrono::milliseconds handshakeTimeout{10'000};
};

// An upstream's answer to a (name, type) query. A NXDOMAIN or an answer without addresses is
// still an answer: `answers` is then empty and `message` says what the upstream said.
struct DoTAnswer {
    std::vector<std::string> answers;  // A and AAAA address texts, in answer order
    std::uint32_t ttl = 0;             // smallest TTL of the answer section, at most a day
    std::uint8_t rcode = 0;
    Bytes message;  // the whole answer as received
};

class DoTClient : public std::enable_shared_from_this<DoTClient> {
  public:
    static std::shared_ptr<DoTClient> New(boost::asio::any_io_executor ex, std::string_view server,
                                          std::shared_ptr<boost::asio::ssl::context> tls,
                                          DoTClientOptions opts = {});
    ~DoTClient();

    boost::asio::awaitable<Result<DoTAnswer>> Query(std::string name, std::uint16_t qtype,
                                                    SteadyTime deadline);
    // `query` sent as it is; the answer is returned whole once its id and question match.
    boost::asio::awaitable<Result<Bytes>> Exchange(Bytes query, SteadyTime deadline);
    // Ends the connection, aborting a query in flight. Never used again afterwards.
    void Close();

    bool Closed() const { return closed_.load(); }
    SteadyTime LastUsed() const;
    const DoTServer& Server() const { return server_; }

    // Queries handed this client and not yet finished; the pool's idle clean-up leaves a
    // client alone while it has any.
    std::atomic<int> pending{0};

  private:
    struct Conn;
    using Lock = boost::asio::experimental::channel<void(boost::system::error_code)>;

    DoTClient(boost::asio::any_io_executor ex, std::string_view server,
              std::shared_ptr<boost::asio::ssl::context> tls, DoTClientOptions opts);

    boost::asio::awaitable<Result<Bytes>> roundTrip(Bytes msg, SteadyTime deadline);
    boost::asio::awaitable<Result<void>> connectLocked();
    void closeLocked();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    DoTServer server_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    DoTClientOptions opts_;
    Lock lock_;
    std::shared_ptr<Conn> conn_;  // on strand_
    std::atomic<bool> closed_{false};
    std::atomic<SteadyTime::rep> lastUsed_;
};

// Whether `answer` answers `query`: QR set, the same id, the same first question (the name in
// any letter case). The failure says what differed.
Result<void> CheckAnswer(const Message& query, const Message& answer);

}  // namespace tavro::dns
