// A stream layer between a client WebSocket and its transport (TLS or TCP) that gathers the
// fragments of one outgoing message and hands them on together.
//
// A message leaves in small fragments (4096 bytes), each masked and written on its own. Written
// through as they come, every fragment became its own TLS record and its own system call, which
// made uploads cost several times the CPU of the same bytes over plain TLS, on both ends. The
// bytes on the wire stay exactly the same frames; only the writes beneath them are fewer.
//
// The layer follows the frame headers of what it is given, so it knows where a message ends
// without help from the WebSocket layer: the fragments of a message are kept back until its
// final fragment, a control frame (ping, pong, close) goes out at once with everything before
// it, and nothing is ever held back longer than it takes to be given the final fragment. All
// writes come from the WebSocket layer, which never runs two at once, so the held bytes and
// the write that sends them need no lock. Until `StartFraming` (the HTTP upgrade) every write
// passes straight through.
#pragma once

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tavro::q9 {

// Tracks frame boundaries in the bytes of a client's outgoing WebSocket stream.
class FrameBoundaryTracker {
  public:
    // Consumes `data`; true when at least one frame that ends a message or is a control frame
    // was completed within it.
    bool Consume(const std::uint8_t* data, std::size_t n) {
        bool boundary = false;
        while (n > 0) {
            if (payloadLeft_ > 0) {
                auto k = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, n));
                payloadLeft_ -= k;
                data += k;
                n -= k;
                if (payloadLeft_ == 0) boundary |= endsMessage_;
                continue;
            }
            hdr_[have_++] = *data++;
            --n;
            if (have_ < headerSize()) continue;
            endsMessage_ = (hdr_[0] & 0x80) != 0 || (hdr_[0] & 0x08) != 0;
            payloadLeft_ = payloadLength();
            have_ = 0;
            if (payloadLeft_ == 0) boundary |= endsMessage_;
        }
        return boundary;
    }

  private:
    std::size_t headerSize() const {
        if (have_ < 2) return 2;
        std::size_t size = 2 + ((hdr_[1] & 0x80) != 0 ? 4 : 0);
        switch (hdr_[1] & 0x7f) {
            case 126:
                return size + 2;
            case 127:
                return size + 8;
            default:
                return size;
        }
    }
    std::uint64_t payloadLength() const {
        std::uint64_t len = hdr_[1] & 0x7f;
        if (len < 126) return len;
        std::size_t bytes = len == 126 ? 2 : 8;
        len = 0;
        for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | hdr_[2 + i];
        return len;
    }

    std::array<std::uint8_t, 14> hdr_{};
    std::size_t have_ = 0;
    std::uint64_t payloadLeft_ = 0;
    bool endsMessage_ = false;
};

template <class Next>
class CoalescingWriteStream {
  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit CoalescingWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // From here on the bytes written are WebSocket frames. `limit` bounds what is held back
    // when a message is larger than that.
    void StartFraming(std::size_t limit) {
        framing_ = true;
        limit_ = limit;
    }
    // Bytes held back right now (for tests).
    std::size_t Held() const { return held_.size(); }

    // Writes `payload` as one binary message in fragments of at most `fragment` bytes, framed
    // and masked here in one pass instead of fragment by fragment in the WebSocket layer. Only
    // for a connection without compression, and only after `StartFraming`; waits for a control
    // frame being written, and the WebSocket layer's own writes wait for it.
    template <class Token>
    auto async_write_message(std::span<const std::uint8_t> payload, std::size_t fragment,
                             Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            MessageOp{*this, payload, std::max<std::size_t>(fragment, 1)}, token, next_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, token, next_);
    }

  private:
    template <class ConstBuffers>
    struct WriteOp {
        CoalescingWriteStream& s;
        ConstBuffers buffers;
        std::size_t size = 0;
        enum class Step { Start, Held, Passed, Flushed } step = Step::Start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start: {
                    if (!s.framing_) {
                        step = Step::Passed;
                        s.next_.async_write_some(buffers, std::move(self));
                        return;
                    }
                    if (s.busy_) {
                        s.waiters_.emplace_back(std::move(self));
                        return;
                    }
                    bool boundary = false;
                    for (auto it = boost::asio::buffer_sequence_begin(buffers);
                         it != boost::asio::buffer_sequence_end(buffers); ++it) {
                        boost::asio::const_buffer b(*it);
                        auto p = static_cast<const std::uint8_t*>(b.data());
                        s.held_.insert(s.held_.end(), p, p + b.size());
                        boundary |= s.tracker_.Consume(p, b.size());
                        size += b.size();
                    }
                    if (!boundary && s.held_.size() < s.limit_) {
                        // Taken: complete without writing, never inline.
                        step = Step::Held;
                        boost::asio::defer(s.next_.get_executor(), std::move(self));
                        return;
                    }
                    step = Step::Flushed;
                    s.busy_ = true;
                    boost::asio::async_write(s.next_, boost::asio::buffer(s.held_),
                                             std::move(self));
                    return;
                }
                case Step::Held:
                    self.complete({}, size);
                    return;
                case Step::Passed:
                    self.complete(ec, n);
                    return;
                case Step::Flushed:
                    // Held bytes of earlier writes went out with these; a failure leaves the
                    // stream unusable either way.
                    s.held_.clear();
                    s.release();
                    self.complete(ec, ec ? 0 : size);
                    return;
            }
        }
    };

    struct MessageOp {
        CoalescingWriteStream& s;
        std::span<const std::uint8_t> payload;
        std::size_t fragment;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
            if (!started) {
                // Never between the fragments of a message the WebSocket layer is writing.
                if (s.busy_ || !s.held_.empty()) {
                    s.waiters_.emplace_back(std::move(self));
                    return;
                }
                started = true;
                s.busy_ = true;
                s.encodeMessage(payload, fragment);
                boost::asio::async_write(s.next_, boost::asio::buffer(s.held_), std::move(self));
                return;
            }
            s.held_.clear();
            s.release();
            self.complete(ec, ec ? 0 : payload.size());
        }
    };

    // The next waiting write, if any, gets its turn.
    void release() {
        busy_ = false;
        if (waiters_.empty()) return;
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        boost::asio::post(next_.get_executor(), std::move(next));
    }

    void encodeMessage(std::span<const std::uint8_t> payload, std::size_t fragment) {
        held_.clear();
        held_.reserve(payload.size() + (payload.size() / fragment + 1) * 14);
        std::size_t off = 0;
        do {
            std::size_t k = std::min(fragment, payload.size() - off);
            bool fin = off + k == payload.size();
            held_.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | (off == 0 ? 0x2 : 0x0)));
            if (k < 126) {
                held_.push_back(static_cast<std::uint8_t>(0x80 | k));
            } else if (k < 65536) {
                held_.insert(held_.end(), {0x80 | 126, static_cast<std::uint8_t>(k >> 8),
                                           static_cast<std::uint8_t>(k)});
            } else {
                held_.push_back(0x80 | 127);
                for (int i = 7; i >= 0; --i)
                    held_.push_back(static_cast<std::uint8_t>(std::uint64_t{k} >> (8 * i)));
            }
            auto key = nextMaskKey();
            held_.insert(held_.end(), key.begin(), key.end());
            auto at = held_.size();
            held_.resize(at + k);
            maskCopy(held_.data() + at, payload.data() + off, k, key);
            off += k;
        } while (off < payload.size());
    }

    // Masking keys come from the system's strong random source, as the protocol asks, drawn
    // a few hundred at a time.
    std::array<std::uint8_t, 4> nextMaskKey() {
        if (keyPos_ == keys_.size()) {
            if (RAND_bytes(keys_.data(), static_cast<int>(keys_.size())) != 1) {
                // Not expected to fail; a key from the C++ library's source is still unpredictable
                // enough for masking, which only keeps intermediaries from seeing chosen bytes.
                std::random_device rd;
                for (auto& b : keys_) b = static_cast<std::uint8_t>(rd());
            }
            keyPos_ = 0;
        }
        std::array<std::uint8_t, 4> k{};
        std::memcpy(k.data(), keys_.data() + keyPos_, 4);
        keyPos_ += 4;
        return k;
    }

    static void maskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                         const std::array<std::uint8_t, 4>& key) {
        std::uint8_t key8[8];
        std::memcpy(key8, key.data(), 4);
        std::memcpy(key8 + 4, key.data(), 4);
        std::uint64_t k64;
        std::memcpy(&k64, key8, 8);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, in + i, 8);
            v ^= k64;
            std::memcpy(out + i, &v, 8);
        }
        for (; i < n; ++i) out[i] = in[i] ^ key[i % 4];
    }

    Next next_;
    bool framing_ = false;
    std::size_t limit_ = 0;
    std::vector<std::uint8_t> held_;
    FrameBoundaryTracker tracker_;
    bool busy_ = false;  // a write to the transport is under way
    std::deque<boost::asio::any_completion_handler<void()>> waiters_;
    std::array<std::uint8_t, 1024> keys_{};
    std::size_t keyPos_ = keys_.size();
};

// The WebSocket layer closes its transport through these (found by argument lookup).
template <class Next>
void teardown(boost::beast::role_type role, CoalescingWriteStream<Next>& s,
              boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingWriteStream<Next>& s,
                    Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tavro::q9
