#include "tun/dns_stream_conn.hpp"

#include <atomic>

#include "q9/session.hpp"

namespace tavro::tun {

namespace asio = boost::asio;

namespace {

const asio::ip::udp::endpoint kResolver(asio::ip::make_address_v4("198.18.0.2"), 53);

class PacketConnToConn final : public net::StreamConn {
  public:
    explicit PacketConnToConn(std::shared_ptr<net::DatagramConn> pc) : pc_(std::move(pc)) {}

    asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        if (closed_.load()) co_return std::size_t{0};
        auto d = co_await pc_->ReadFrom(buf);
        if (!d) co_return std::unexpected(d.error());
        co_return d->size;
    }
    asio::awaitable<Result<void>> WriteAll(std::span<const std::uint8_t> data) override {
        if (closed_.load()) co_return fail("EOF", make_error_code(q9::MuxErrc::Eof));
        auto w = co_await pc_->WriteTo(data, kResolver);
        if (!w) co_return std::unexpected(w.error());
        co_return Result<void>{};
    }
    // A message endpoint has no half-close; the answer to the last message still comes back.
    asio::awaitable<void> CloseWrite() override { co_return; }
    void Close() override {
        if (closed_.exchange(true)) return;
        pc_->Close();
    }

  private:
    std::shared_ptr<net::DatagramConn> pc_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<net::StreamConn> NewPacketConnToConn(std::shared_ptr<net::DatagramConn> pc) {
    return std::make_shared<PacketConnToConn>(std::move(pc));
}

}  // namespace tavro::tun
