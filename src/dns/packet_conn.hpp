// The endpoint of one captured DNS flow (`dnsPacketConn`): the capture engine writes the
// client's queries into it and reads the answers out, whichever way each was answered. Answers
// wait in a queue of 100; a reply that finds it full is dropped rather than stall whoever
// produced it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "dns/message.hpp"
#include "net/flow_conn.hpp"

namespace tavro::dns {

class PacketConnManager;

enum class ReplySource { kNetwork, kCache, kLocalPtr, kLocalReject };

struct Reply {
    Bytes data;
    ReplySource source = ReplySource::kNetwork;
};

class PacketConn final : public net::DatagramConn {
  public:
    static constexpr std::size_t kQueueSize = 100;

    PacketConn(std::shared_ptr<PacketConnManager> manager, boost::asio::any_io_executor ex,
               std::chrono::milliseconds readTimeout);

    // One query per call; the address is ignored.
    boost::asio::awaitable<Result<std::size_t>> WriteTo(
        std::span<const std::uint8_t> query, const boost::asio::ip::udp::endpoint& to) override;
    // One answer per call, from 198.18.0.2:53; fails after the read timeout, ends when closed.
    boost::asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) override;
    void Close() override;

    // Queues an answer without waiting; false when the queue is full or the endpoint closed.
    bool Offer(Reply reply);
    bool Closed() const { return closed_.load(); }

  private:
    using Channel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

    std::shared_ptr<PacketConnManager> manager_;
    Channel replies_;
    std::chrono::milliseconds readTimeout_;
    std::atomic<bool> closed_{false};
};

}  // namespace tavro::dns
