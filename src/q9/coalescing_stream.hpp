// A stream layer between a client WebSocket and its transport (TLS or TCP) that gathers the
// fragments of one outgoing message and hands them on together, and reads the transport in
// large pieces.
//
// A message leaves in small fragments (4096 bytes), each masked and written on its own. Written
// through as they come, every fragment became its own TLS record and its own system call, which
// made uploads cost several times the CPU of the same bytes over plain TLS, on both ends. The
// bytes on the wire stay exactly the same frames; only the writes beneath them are fewer.
//
// The layer follows the frame headers of what it is given, so it knows where a message ends
// without help from the WebSocket layer: the fragments of a message are kept back until its
// final fragment, a control frame (ping, pong, close) goes out at once with everything before
// it, and nothing is ever held back longer than it takes to be given the final fragment. The
// messages and control frames the layer frames itself (`async_write_message`,
// `async_write_control`) and the WebSocket layer's writes take turns: each waits while another
// is writing or holds a message's first fragments. All run on one strand, so the held bytes
// need no lock. Until `StartFraming` (the HTTP upgrade) every write passes straight through.
//
// Reads come into one buffer a whole TLS record at a time. The WebSocket layer reads a frame in
// steps of 1.5 KiB at most, and each step used to be its own pass through TLS; from the buffer
// the steps cost a copy. The buffer also lets the path parse frames itself (`Buffered`,
// `ReadSpace`, `Commit`, `Consume`). During the upgrade the WebSocket layer is never given a
// byte beyond the end of the HTTP response header, so frames the server sends right behind it
// stay here for whoever reads frames next.
#pragma once

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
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

struct WsFrameHeader {
    bool fin = false;
    std::uint8_t rsv = 0;  // the three reserved bits, in place (0x70)
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t length = 0;  // payload bytes
    std::size_t size = 0;      // header bytes, masking key included
    bool control() const { return (opcode & 0x08) != 0; }
};

// The frame header at the start of `data`; nothing while it is incomplete.
inline std::optional<WsFrameHeader> ParseWsFrameHeader(const std::uint8_t* data, std::size_t n) {
    if (n < 2) return std::nullopt;
    WsFrameHeader h;
    h.fin = (data[0] & 0x80) != 0;
    h.rsv = data[0] & 0x70;
    h.opcode = data[0] & 0x0f;
    h.masked = (data[1] & 0x80) != 0;
    std::uint64_t len = data[1] & 0x7f;
    std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    h.size = 2 + ext + (h.masked ? 4 : 0);
    if (n < h.size) return std::nullopt;
    if (ext > 0) {
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | data[2 + i];
    }
    h.length = len;
    return h;
}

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
            auto h = ParseWsFrameHeader(hdr_.data(), have_);
            if (!h) continue;
            endsMessage_ = h->fin || h->control();
            payloadLeft_ = h->length;
            have_ = 0;
            if (payloadLeft_ == 0) boundary |= endsMessage_;
        }
        return boundary;
    }

  private:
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
        return async_write_message(std::span<const std::uint8_t>{}, payload, fragment,
                                   std::forward<Token>(token));
    }
    // The same for the message `head` followed by `body`, which need not be joined first.
    template <class Token>
    auto async_write_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                             std::size_t fragment, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            MessageOp{*this, head, body, std::max<std::size_t>(fragment, 1), 0x2}, token, next_);
    }

    // One control frame (`opcode` 0x8 close, 0x9 ping, 0xA pong) with at most 125 payload
    // bytes, under the same rules as `async_write_message`: for answering the server's control
    // frames when the path parses frames itself.
    template <class Token>
    auto async_write_control(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                             Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            MessageOp{*this, {}, payload.first(std::min<std::size_t>(payload.size(), 125)), 125,
                      opcode},
            token, next_);
    }

    // The read buffer's unread bytes.
    std::span<const std::uint8_t> Buffered() const { return {rbuf_.data() + rpos_, rend_ - rpos_}; }
    void Consume(std::size_t n) {
        rpos_ += std::min(n, rend_ - rpos_);
        if (rpos_ == rend_) rpos_ = rend_ = 0;
    }
    // Room for the next read from the transport (a whole TLS record at least), then `Commit`
    // what it brought.
    std::span<std::uint8_t> ReadSpace() {
        if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
        if (rbuf_.size() - rend_ < kMinReadSpace) {
            std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
            rend_ -= rpos_;
            rpos_ = 0;
        }
        return {rbuf_.data() + rend_, rbuf_.size() - rend_};
    }
    void Commit(std::size_t n) { rend_ += n; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, token, next_);
    }

  private:
    // A TLS record holds at most 16 KiB; the rest lets a partly read frame stay in place.
    static constexpr std::size_t kReadBuffer = 32 * 1024;
    static constexpr std::size_t kMinReadSpace = 16 * 1024 + 256;

    template <class MutableBuffers>
    struct ReadOp {
        CoalescingWriteStream& s;
        MutableBuffers buffers;
        enum class Step { Start, Buffered, Filled } step = Step::Start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    if (!s.Buffered().empty() || boost::asio::buffer_size(buffers) == 0) {
                        // Served from memory, but never inline.
                        step = Step::Buffered;
                        boost::asio::defer(s.next_.get_executor(), std::move(self));
                        return;
                    }
                    step = Step::Filled;
                    {
                        auto space = s.ReadSpace();
                        s.next_.async_read_some(boost::asio::buffer(space.data(), space.size()),
                                                std::move(self));
                    }
                    return;
                case Step::Filled:
                    s.Commit(n);
                    if (ec && s.Buffered().empty()) {
                        self.complete(ec, 0);
                        return;
                    }
                    [[fallthrough]];
                case Step::Buffered:
                    self.complete({}, s.deliver(buffers));
                    return;
            }
        }
    };

    // Copies buffered bytes out; until the end of the HTTP response header has been handed out,
    // no further than that end.
    template <class MutableBuffers>
    std::size_t deliver(const MutableBuffers& buffers) {
        auto avail = Buffered();
        std::size_t k = std::min(avail.size(), boost::asio::buffer_size(buffers));
        if (!headerDone_) {
            static constexpr char kEnd[] = "\r\n\r\n";
            for (std::size_t i = 0; i < k; ++i) {
                auto c = static_cast<char>(avail[i]);
                headerMatch_ = c == kEnd[headerMatch_] ? headerMatch_ + 1 : c == '\r' ? 1 : 0;
                if (headerMatch_ == 4) {
                    headerDone_ = true;
                    k = i + 1;
                    break;
                }
            }
        }
        k = boost::asio::buffer_copy(buffers, boost::asio::buffer(avail.data(), k));
        Consume(k);
        return k;
    }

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
        std::span<const std::uint8_t> head, body;  // the payload, in two parts
        std::size_t fragment;
        std::uint8_t opcode;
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
                s.encodeMessage(head, body, fragment, opcode);
                boost::asio::async_write(s.next_, boost::asio::buffer(s.held_), std::move(self));
                return;
            }
            s.held_.clear();
            s.release();
            self.complete(ec, ec ? 0 : head.size() + body.size());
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

    void encodeMessage(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                       std::size_t fragment, std::uint8_t opcode) {
        const std::size_t size = head.size() + body.size();
        held_.clear();
        held_.reserve(size + (size / fragment + 1) * 14);
        std::size_t off = 0;
        do {
            std::size_t k = std::min(fragment, size - off);
            bool fin = off + k == size;
            held_.push_back(
                static_cast<std::uint8_t>((fin ? 0x80 : 0) | (off == 0 ? opcode : 0x0)));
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
            held_.resize(at + k);  // not zeroed first: every byte is written just below
            // Bytes [off, off + k) of head then body; the key's phase runs on across the seam.
            std::size_t fromHead = off < head.size() ? std::min(k, head.size() - off) : 0;
            if (fromHead > 0) maskCopy(held_.data() + at, head.data() + off, fromHead, key, 0);
            if (fromHead < k) {
                maskCopy(held_.data() + at + fromHead, body.data() + (off + fromHead - head.size()),
                         k - fromHead, key, fromHead % 4);
            }
            off += k;
        } while (off < size);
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

    // Masks n bytes whose first one is byte `phase` (0..3) of a frame's masked payload.
    static void maskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                         const std::array<std::uint8_t, 4>& frameKey, std::size_t phase) {
        std::array<std::uint8_t, 4> key;
        for (std::size_t i = 0; i < 4; ++i) key[i] = frameKey[(i + phase) % 4];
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
    // Grown without zeroing: what is added is overwritten at once, and a bulk upload would
    // otherwise clear every byte once more before masking it.
    template <class T>
    struct NoZeroAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = NoZeroAllocator<U>;
        };
        NoZeroAllocator() = default;
        template <class U>
        NoZeroAllocator(const NoZeroAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... A>
        void construct(U* p, A&&... a) {
            ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
        }
    };
    std::vector<std::uint8_t, NoZeroAllocator<std::uint8_t>> held_;
    FrameBoundaryTracker tracker_;
    bool busy_ = false;  // a write to the transport is under way
    std::deque<boost::asio::any_completion_handler<void()>> waiters_;
    std::array<std::uint8_t, 1024> keys_{};
    std::size_t keyPos_ = keys_.size();
    std::vector<std::uint8_t> rbuf_;  // allocated on the first read
    std::size_t rpos_ = 0, rend_ = 0;
    bool headerDone_ = false;
    std::size_t headerMatch_ = 0;  // bytes of "\r\n\r\n" matched so far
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
