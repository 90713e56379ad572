/*
 * Adapts a tunnel's stream and its packet adapter to the relay's connection interfaces. Reads and
 * writes pass straight through, with results and errors recast into the forms the interfaces
 * expect. Close is an ordinary function while the tunnel's own close is a coroutine, so each
 * wrapper starts that coroutine detached on the runtime and returns without waiting for it.
 */
#include "tun/q9_conns.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"

namespace tavro::tun {

namespace asio = boost::asio;

namespace {

class TunnelStreamConn final : public net::StreamConn {
  public:
    explicit TunnelStreamConn(std::shared_ptr<q9::MuxStream> s) : stream_(std::move(s)) {}

    asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        auto r = co_await stream_->Read(buf);
        // The relay takes a read of zero bytes as the end of the stream and half-closes the other
        // side. Left as an error, the same event would end both directions.
        if (!r && r.error().is(make_error_code(q9::MuxErrc::Eof))) co_return std::size_t{0};
        co_return r;
    }
    asio::awaitable<Result<void>> WriteAll(std::span<const std::uint8_t> data) override {
        auto r = co_await stream_->Write(data);
        if (!r) co_return std::unexpected(r.error());
        co_return Result<void>{};
    }
    // The interface has no result to report, so a failed half-close is dropped here.
    asio::awaitable<void> CloseWrite() override { (void)co_await stream_->CloseWrite(); }
    void Close() override {
        // Relay may close a connection several times, from a failing direction and again at its
        // end; exchange returns true from the second call on, so one close is started.
        if (closed_.exchange(true)) return;
        // The copied shared_ptr keeps the stream alive until its close has finished, even if this
        // wrapper is gone by then.
        asio::co_spawn(runtime::Io(),
                       [s = stream_]() -> asio::awaitable<void> { (void)co_await s->Close(); },
                       asio::detached);
    }

  private:
    std::shared_ptr<q9::MuxStream> stream_;
    std::atomic<bool> closed_{false};
};

class TunnelDatagramConn final : public net::DatagramConn {
  public:
    explicit TunnelDatagramConn(std::shared_ptr<q9::streamToPacketConnAdapter> a)
        : adapter_(std::move(a)) {}

    asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
        auto r = co_await adapter_->ReadFrom(buf);
        if (!r) co_return std::unexpected(r.error());
        co_return Datagram{r->n, r->from};
    }
    asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> datagram,
                                                 const asio::ip::udp::endpoint& to) override {
        co_return co_await adapter_->WriteTo(datagram, to);
    }
    void Close() override {
        if (closed_.exchange(true)) return;
        // The capture holds the adapter rather than `this`, so the wrapper may be destroyed while
        // the close still runs.
        asio::co_spawn(runtime::Io(),
                       [a = adapter_]() -> asio::awaitable<void> { (void)co_await a->Close(); },
                       asio::detached);
    }

  private:
    std::shared_ptr<q9::streamToPacketConnAdapter> adapter_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<net::StreamConn> WrapTunnelStream(std::shared_ptr<q9::MuxStream> stream) {
    return std::make_shared<TunnelStreamConn>(std::move(stream));
}

std::shared_ptr<net::DatagramConn> WrapTunnelDatagrams(
    std::shared_ptr<q9::streamToPacketConnAdapter> adapter) {
    return std::make_shared<TunnelDatagramConn>(std::move(adapter));
}

}  // namespace tavro::tun
