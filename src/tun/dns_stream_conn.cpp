#include "tun/dns_stream_conn.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "q9/session.hpp"

namespace tavro::tun {

namespace asio = boost::asio;

namespace {

const asio::ip::udp::endpoint kResolver(asio::ip::make_address_v4("198.18.0.2"), 53);
constexpr std::size_t kPrefix = 2;
constexpr std::size_t kMaxMessage = 65535;

class PacketConnToConn final : public net::StreamConn {
  public:
    explicit PacketConnToConn(std::shared_ptr<net::DatagramConn> pc) : pc_(std::move(pc)) {}

    asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        if (closed_.load()) co_return std::size_t{0};
        if (pending_.size() == pendingAt_) {
            std::vector<std::uint8_t> answer(kPrefix + kMaxMessage);
            auto d = co_await pc_->ReadFrom(std::span(answer).subspan(kPrefix));
            if (!d) co_return std::unexpected(d.error());
            answer[0] = std::uint8_t(d->size >> 8);
            answer[1] = std::uint8_t(d->size);
            answer.resize(kPrefix + d->size);
            pending_ = std::move(answer);
            pendingAt_ = 0;
        }
        // The caller's buffer may be smaller than a framed answer: the rest waits for the next read.
        const std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_), n, buf.begin());
        pendingAt_ += n;
        co_return n;
    }

    asio::awaitable<Result<void>> WriteAll(std::span<const std::uint8_t> data) override {
        if (closed_.load()) co_return fail("EOF", make_error_code(q9::MuxErrc::Eof));
        inbox_.insert(inbox_.end(), data.begin(), data.end());
        std::size_t at = 0;
        while (inbox_.size() - at >= kPrefix) {
            const std::size_t len = std::size_t(inbox_[at]) << 8 | inbox_[at + 1];
            if (inbox_.size() - at - kPrefix < len) break;
            auto message = std::span(inbox_).subspan(at + kPrefix, len);
            at += kPrefix + len;
            // A message the DNS side refuses (malformed, empty) is dropped like a bad datagram;
            // the connection carries on with the next one.
            if (len > 0) (void)co_await pc_->WriteTo(message, kResolver);
        }
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(at));
        co_return Result<void>{};
    }
    // A message endpoint has no half-close; the answers to the messages sent still come back.
    asio::awaitable<void> CloseWrite() override { co_return; }
    void Close() override {
        if (closed_.exchange(true)) return;
        pc_->Close();
    }

  private:
    std::shared_ptr<net::DatagramConn> pc_;
    std::atomic<bool> closed_{false};
    // Written bytes that do not yet make a whole message (the relay writes from one task).
    std::vector<std::uint8_t> inbox_;
    // The framed answer being read out (the relay reads from one task).
    std::vector<std::uint8_t> pending_;
    std::size_t pendingAt_ = 0;
};

}  // namespace

std::shared_ptr<net::StreamConn> NewPacketConnToConn(std::shared_ptr<net::DatagramConn> pc) {
    return std::make_shared<PacketConnToConn>(std::move(pc));
}

}  // namespace tavro::tun
