// A stream layer beneath TLS that reads the TCP connection in large pieces and serves the TLS
// layer's reads from memory.
//
// The TLS layer reads at most 17 KiB at a time (one record and a little), and during a download
// every such read found the socket full: a system call and a pass through the reactor per record,
// and each completion handed to the other I/O thread. Here one read takes up to `kBuffer` bytes
// from the socket, and the TLS layer's reads that follow are served from that buffer on the
// thread that asked, through the I/O context's own queue for the calling thread (a continuation
// wakes no other thread). The bytes and their order are exactly those of the socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

#include "q9/stream_teardown.hpp"

namespace tavro::q9 {

// `Next` is a Beast TCP stream (its socket is what the TLS layer calls the lowest layer).
template <class Next>
class BufferedReadStream {
  public:
    using next_layer_type = Next;
    static constexpr bool kForwardsTeardown = true;
    using lowest_layer_type = typename Next::socket_type;
    using executor_type = typename Next::executor_type;

    // Bytes asked of the socket at once; allocated on the first read.
    static constexpr std::size_t kBuffer = 128 * 1024;

    template <class... Args>
    explicit BufferedReadStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    // Bytes read from the socket and not yet handed on (for tests).
    std::size_t Buffered() const { return end_ - pos_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    template <class MutableBuffers>
    struct ReadOp {
        BufferedReadStream& s;
        MutableBuffers buffers;
        enum class Step { Start, Served, Filled } step = Step::Start;
        std::size_t served = 0;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    if (s.pos_ < s.end_ || boost::asio::buffer_size(buffers) == 0) {
                        served = s.take(buffers);
                        step = Step::Served;
                        // Never inline; queued for this thread, which then enters the
                        // caller's strand directly when it is free.
                        boost::asio::defer(s.queueExecutor(), std::move(self));
                        return;
                    }
                    if (s.buf_.empty()) s.buf_.resize(kBuffer);
                    s.pos_ = s.end_ = 0;
                    step = Step::Filled;
                    s.next_.async_read_some(boost::asio::buffer(s.buf_.data(), s.buf_.size()),
                                            std::move(self));
                    return;
                case Step::Served:
                    self.complete({}, served);
                    return;
                case Step::Filled:
                    s.end_ = n;
                    // Bytes that came with an error are handed on; the error comes back with
                    // the next read.
                    if (n == 0) {
                        self.complete(ec, 0);
                        return;
                    }
                    self.complete({}, s.take(buffers));
                    return;
            }
        }
    };

    template <class MutableBuffers>
    std::size_t take(const MutableBuffers& buffers) {
        auto k = boost::asio::buffer_copy(buffers,
                                          boost::asio::buffer(buf_.data() + pos_, end_ - pos_));
        pos_ += k;
        return k;
    }

    // The executor beneath the socket's strand, if it has one: deferring to the strand itself
    // would make the strand schedule itself anew and wake another thread to run it.
    boost::asio::any_io_executor queueExecutor() {
        boost::asio::any_io_executor ex = next_.get_executor();
        if (auto* st = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
            return st->get_inner_executor();
        return ex;
    }

    Next next_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

}  // namespace tavro::q9
