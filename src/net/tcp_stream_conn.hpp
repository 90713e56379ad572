// A kernel TCP socket as a relay connection: the DIRECT side of a captured flow and the
// application's own side after the engine accepts it.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "net/flow_conn.hpp"

namespace tavro::net {

class TcpStreamConn final : public StreamConn {
  public:
    // The socket's executor should be the strand its relay runs on: Close is posted there, so it
    // never races a read or write in progress.
    explicit TcpStreamConn(boost::asio::ip::tcp::socket socket);
    ~TcpStreamConn() override;

    boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
    boost::asio::awaitable<Result<void>> WriteAll(std::span<const std::uint8_t> data) override;
    boost::asio::awaitable<void> CloseWrite() override;
    void Close() override;
    int NativeHandle() const override;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Closes with an abortive reset instead of a FIN, so the peer learns the flow failed.
    void Reset();

  private:
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace tavro::net
