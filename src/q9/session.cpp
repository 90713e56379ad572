/*
 * Carries many byte streams over one frame transport. Four tasks share a strand with all session
 * and stream state: one receives frames and hands payloads to their streams, one sends queued
 * frames, and two handle keep-alive. Public calls hop onto that strand, so the state needs no
 * lock. Writes are cut into frames and go straight to the transport when it is idle, otherwise
 * through a control queue and a data queue. Received bytes are charged to a budget that readers
 * pay back, and reading from the transport stops while it is used up.
 */
#include "q9/session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tavro::q9 {
namespace {

// Stands for "no deadline". A timer set to it works as a signal, since only a cancel can end the
// wait.
constexpr auto kNever = Clock::time_point::max();

class MuxCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override { return "q9-mux"; }
    std::string message(int c) const override {
        switch (static_cast<MuxErrc>(c)) {
            case MuxErrc::ClosedPipe: return "io: read/write on closed pipe";
            case MuxErrc::Eof: return "EOF";
            case MuxErrc::Timeout: return "timeout";
            case MuxErrc::InvalidProtocol: return kInvalidProtocol;
            case MuxErrc::GoingAway: return "stream id overflows, should start a new connection";
        }
        return "unknown multiplexer error";
    }
};

// A default-constructed time means no deadline was set. Compared as it stands, it would count as
// long past and time out at once.
Clock::time_point orNever(Clock::time_point t) { return t == Clock::time_point{} ? kNever : t; }

}  // namespace

const std::error_category& MuxCategory() {
    // Error codes compare their categories by address, so every code must refer to this one
    // instance.
    static const MuxCategoryImpl c;
    return c;
}

std::error_code make_error_code(MuxErrc e) { return {static_cast<int>(e), MuxCategory()}; }

Error MuxError(MuxErrc e) { return Error(MuxCategory().message(static_cast<int>(e)), e); }

Result<void> VerifyConfig(const MuxConfig& c) {
    if (c.keepAliveInterval.count() <= 0) return fail("keep-alive interval must be positive");
    if (c.keepAliveTimeout < c.keepAliveInterval) {
        return fail("keep-alive timeout must be larger than keep-alive interval");
    }
    if (c.maxFrameSize == 0) return fail("max frame size must be positive");
    // The frame header carries the payload length in 16 bits, so 65535 is the most one frame can
    // announce.
    if (c.maxFrameSize > 65535) return fail("max frame size must not be larger than 65535");
    if (c.maxReceiveBuffer == 0) return fail("max receive buffer must be positive");
    if (c.maxStreamBuffer == 0) return fail("max stream buffer must be positive");
    if (c.maxStreamBuffer > c.maxReceiveBuffer) {
        return fail("max stream buffer must not be larger than max receive buffer");
    }
    if (c.maxStreamBuffer >= (1u << 31)) return fail("max stream buffer cannot be larger than 2147483647");
    return {};
}

// ---------------------------------------------------------------------------------------------
// Session

MuxSession::MuxSession(asio::strand<asio::any_io_executor> strand, std::shared_ptr<FrameTransport> t,
                       MuxConfig cfg)
    : strand_(std::move(strand)),
      transport_(std::move(t)),
      cfg_(cfg),
      bucket_(static_cast<std::ptrdiff_t>(cfg.maxReceiveBuffer)),
      sendSignal_(strand_),
      queueSignal_(strand_),
      bucketSignal_(strand_),
      pingTimer_(strand_),
      checkTimer_(strand_) {}

MuxSession::~MuxSession() = default;

Result<std::shared_ptr<MuxSession>> MuxSession::Start(asio::any_io_executor ex,
                                                      std::shared_ptr<FrameTransport> transport,
                                                      MuxConfig cfg) {
    return Start(asio::make_strand(std::move(ex)), std::move(transport), cfg);
}

Result<std::shared_ptr<MuxSession>> MuxSession::Start(asio::strand<asio::any_io_executor> strand,
                                                      std::shared_ptr<FrameTransport> transport,
                                                      MuxConfig cfg) {
    if (auto ok = VerifyConfig(cfg); !ok) return std::unexpected(ok.error());
    std::shared_ptr<MuxSession> s(new MuxSession(std::move(strand), std::move(transport), cfg));
    // Must follow the construction of the shared pointer: startTasks calls shared_from_this, which
    // throws while no shared pointer owns the session.
    s->startTasks();
    return s;
}

// Each task holds a reference to the session, and the keep-alive tasks end only once it is closed.
// Dropping the last outside reference therefore does not end a session; closing it does.
void MuxSession::startTasks() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self] { return self->recvLoop(); }, asio::detached);
    asio::co_spawn(strand_, [self] { return self->sendLoop(); }, asio::detached);
    asio::co_spawn(strand_, [self] { return self->keepAlivePing(); }, asio::detached);
    asio::co_spawn(strand_, [self] { return self->keepAliveCheck(); }, asio::detached);
}

asio::awaitable<void> MuxSession::waitOn(asio::steady_timer& t, Clock::time_point until) {
    // A new timer expires at the clock's epoch and would fire at once, so the first wait always
    // sets it. Later waits without a deadline leave it alone, because expires_at also cancels
    // waits already pending on that timer.
    if (until != kNever || t.expiry() != kNever) t.expires_at(until);
    // Cancellation comes back as a value instead of an exception, and it is discarded. Callers
    // cannot tell a wake-up from an expiry, so they must check their condition again.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool MuxSession::IsClosed() const { return closedFlag_.load(); }

std::size_t MuxSession::NumStreams() const { return numStreams_.load(); }

void MuxSession::Close() {
    // On the strand this closes before returning; from elsewhere it may only schedule the close,
    // so IsClosed can still be false just afterwards.
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void MuxSession::closeOnStrand() {
    if (closed_) return;
    // Set before anything is woken, because each task and waiting writer decides from this flag
    // whether to go on.
    closed_ = true;
    closedFlag_ = true;
    transport_->Close();
    for (auto* q : {&control_, &data_}) {
        for (auto& req : *q) {
            // The outcome is stored before the signal is cancelled, so the writer finds it when it
            // resumes. The writer shares ownership of the request, which therefore survives the
            // clearing of the queue.
            req->done = true;
            req->result = std::unexpected(MuxError(MuxErrc::ClosedPipe));
            req->signal->cancel();
        }
        q->clear();
    }
    sendSignal_.Notify();
    queueSignal_.Notify();
    bucketSignal_.Notify();
    pingTimer_.cancel();
    checkTimer_.cancel();
    // Streams keep the session alive; dropping the registry breaks that cycle. Their readers
    // wake and see the session closed.
    for (auto& [id, st] : streams_) st->wake();
    streams_.clear();
    numStreams_ = 0;
}

// A read failure takes precedence over a write failure, and both over a plain close, so an opener
// learns the cause rather than its consequence.
std::optional<Error> MuxSession::brokenError() const {
    if (readError_) return readError_;
    if (writeError_) return writeError_;
    if (closed_) return MuxError(MuxErrc::ClosedPipe);
    return std::nullopt;
}

void MuxSession::returnTokens(std::size_t n) {
    bucket_ += static_cast<std::ptrdiff_t>(n);
    // The budget can be negative, and recvLoop resumes only above zero. With 10 left, a payload of
    // 100 brings it to -90; reading 60 gives -30 and wakes nobody, reading the other 40 gives 10
    // and does.
    if (bucket_ > 0) bucketSignal_.Notify();
}

// May be called again for the same stream: once the id is gone it does nothing, so the budget is
// never paid back twice.
void MuxSession::streamClosed(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::size_t unread = 0;
    auto& st = *it->second;
    // Bytes nobody will read must go back to the budget, or each abandoned stream would shrink it
    // for good. The buffers are emptied here because the caller may hold the stream long after it
    // leaves the registry.
    for (auto& b : st.buffers_) unread += b.size();
    st.buffers_.clear();
    streams_.erase(it);
    --numStreams_;
    if (unread > 0) returnTokens(unread);
}

asio::awaitable<Result<void>> FrameTransport::WriteFrameParts(std::span<const std::uint8_t> head,
                                                              std::span<const std::uint8_t> body) {
    // Head and body form one frame, so they are joined instead of written in two calls. The joined
    // copy is a local of this coroutine and stays valid until the write has finished.
    auto frame = JoinParts(head, body);
    auto r = co_await WriteFrame(frame);
    co_return r;
}

asio::awaitable<Result<void>> MuxSession::writeFrame(FrameClass cls, std::vector<std::uint8_t> frame,
                                                     Clock::time_point deadline) {
    auto r = co_await writeFrame(cls, std::span<const std::uint8_t>(frame), {}, deadline);
    co_return r;
}

// Completes when the transport has taken the frame or the attempt has failed. Head and body must
// stay valid until then, because the direct path below passes them on without copying.
asio::awaitable<Result<void>> MuxSession::writeFrame(FrameClass cls,
                                                     std::span<const std::uint8_t> head,
                                                     std::span<const std::uint8_t> body,
                                                     Clock::time_point deadline) {
    // Checked again after every wake-up, since another writer may have taken the free place first.
    while (!closed_ && !writeError_ && control_.size() + data_.size() >= cfg_.maxQueuedFrames) {
        co_await queueSignal_.Wait();
    }
    if (writeError_) co_return std::unexpected(*writeError_);
    if (closed_) co_return std::unexpected(MuxError(MuxErrc::ClosedPipe));
    // With nothing queued and nothing being sent, the frame goes to the transport from here:
    // a bulk writer would otherwise pay a queue entry, a timer and two hand-overs to the send
    // task for every frame. Order is kept, since nothing can be ahead of it. A deadline needs
    // the queue, where a waiting writer can give up.
    if (deadline == kNever && !sending_ && control_.empty() && data_.empty()) {
        // Set before the coroutine suspends, so neither sendLoop nor another writer can start a
        // second transport write meanwhile.
        sending_ = true;
        auto r = co_await transport_->WriteFrameParts(head, body);
        sending_ = false;
        if (!r) {
            failWrites(r.error());
        } else if (!control_.empty() || !data_.empty()) {
            // Frames queued during the direct write found sendLoop held back by sending_. Without
            // this signal they would stay there until something else was queued.
            sendSignal_.Notify();
        }
        co_return r;
    }
    auto req = std::make_shared<WriteRequest>();
    // A writer that gives up at its deadline leaves the frame queued: the queue owns a copy.
    req->frame = JoinParts(head, body);
    req->signal = std::make_unique<asio::steady_timer>(strand_);
    (cls == FrameClass::Control ? control_ : data_).push_back(req);
    sendSignal_.Notify();
    // Completion is tested before the deadline, so a frame sent just as time runs out counts as
    // written. A timeout does not prove the opposite: the frame is still queued and may yet go
    // out.
    while (!req->done) {
        if (deadline != kNever && Clock::now() >= deadline) {
            co_return std::unexpected(MuxError(MuxErrc::Timeout));
        }
        co_await waitOn(*req->signal, deadline);
    }
    co_return req->result;
}

asio::awaitable<void> MuxSession::sendLoop() {
    for (;;) {
        while (!closed_ && !writeError_ && (sending_ || (control_.empty() && data_.empty())))
            co_await sendSignal_.Wait();
        if (closed_ || writeError_) co_return;
        // Control frames overtake waiting data. With data frames A and B queued and then a ping P,
        // the order sent is P, A, B.
        auto& q = control_.empty() ? data_ : control_;
        auto req = q.front();
        q.pop_front();
        // The frame has left the queue, so a writer waiting for room can proceed while this one is
        // being sent.
        queueSignal_.Notify();
        sending_ = true;
        auto r = co_await transport_->WriteFrame(req->frame);
        sending_ = false;
        req->done = true;
        req->result = r;
        req->signal->cancel();
        if (!r) {
            // The failed request was already taken off its queue and has its result; this settles
            // the ones still waiting.
            failWrites(r.error());
            co_return;
        }
    }
}

// Ends writing without closing the session: recvLoop keeps delivering what arrives, while
// keepAlivePing stops queuing pings.
void MuxSession::failWrites(const Error& e) {
    // Every later writer and opener sees this failure.
    writeError_ = e;
    for (auto* pending : {&control_, &data_}) {
        for (auto& p : *pending) {
            p->done = true;
            p->result = std::unexpected(*writeError_);
            p->signal->cancel();
        }
        pending->clear();
    }
    queueSignal_.Notify();
    sendSignal_.Notify();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> FrameTransport::ReadBlock() {
    std::vector<std::uint8_t> block(64 * 1024);
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    std::span<std::uint8_t> into(block);
    auto r = co_await ReadSome(into);
    if (!r) co_return std::unexpected(r.error());
    // One read may fill only part of the buffer. The size must match the bytes received, since
    // readExact treats the whole block as data.
    block.resize(*r);
    co_return block;
}

asio::awaitable<Result<void>> MuxSession::readExact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        // The current block is used up. An empty block from the transport simply leads to another
        // read.
        if (blockPos_ == block_.size()) {
            auto r = co_await transport_->ReadBlock();
            if (!r) co_return std::unexpected(r.error());
            block_ = std::move(*r);
            blockPos_ = 0;
            continue;
        }
        // A read may span blocks: for 8 bytes with 3 left, it copies 3, fetches the next block and
        // copies 5 from it.
        std::size_t take = std::min(n, block_.size() - blockPos_);
        std::memcpy(out, block_.data() + blockPos_, take);
        blockPos_ += take;
        out += take;
        n -= take;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<MuxStream::Payload>> MuxSession::readPayload(std::size_t n) {
    // The usual case: the payload is all that is left of the block (the peer sends one frame
    // per message), so the block itself becomes the payload.
    if (blockPos_ < block_.size() && block_.size() - blockPos_ == n) {
        // The start offset skips what was already consumed without moving any bytes: a block of
        // 108 with blockPos_ at 8 and n of 100 becomes a payload beginning at 8.
        MuxStream::Payload p{std::move(block_), blockPos_};
        // A moved-from vector has no guaranteed content. Clearing it and resetting the position
        // makes the next readExact fetch a new block.
        block_.clear();
        blockPos_ = 0;
        co_return p;
    }
    MuxStream::Payload p{std::vector<std::uint8_t>(n), 0};
    if (auto r = co_await readExact(p.bytes.data(), n); !r) co_return std::unexpected(r.error());
    co_return p;
}

asio::awaitable<void> MuxSession::recvLoop() {
    auto failStreams = [this] {
        for (auto& [id, st] : streams_) st->wake();
    };
    std::uint8_t hdr[kFrameHeaderSize];
    for (;;) {
        // At the budget's end nothing more is read until readers make room.
        while (!closed_ && bucket_ <= 0) co_await bucketSignal_.Wait();
        if (closed_) co_return;
        if (auto r = co_await readExact(hdr, sizeof hdr); !r) {
            // Closing the session also closes the transport, which can fail this read. That is not
            // recorded as a read error, so readers see the closed pipe.
            if (!closed_) readError_ = r.error();
            failStreams();
            co_return;
        }
        // Any complete header counts as a sign of life for keepAliveCheck, even one for an unknown
        // stream.
        dataReady_ = true;
        auto h = DecodeFrameHeader(hdr);
        if (!h) {
            // Without a valid header the start of the next frame is unknown, so reading stops for
            // the whole session.
            protoError_ = MuxError(MuxErrc::InvalidProtocol);
            failStreams();
            co_return;
        }
        auto it = streams_.find(h->streamId);
        std::shared_ptr<MuxStream> st = it == streams_.end() ? nullptr : it->second;
        switch (h->cmd) {
            case Cmd::NOP: break;
            case Cmd::SYN:
                // The client never accepts streams: one opened by the server is not served and
                // must not tie up the receive budget, so its frames are dropped like any
                // unknown stream's.
                if (!st) log::Debug("[q9-mux] ignoring stream {} opened by the server", h->streamId);
                break;
            case Cmd::FIN:
                if (st) {
                    // Bytes already buffered stay readable, because tryRead looks at the buffers
                    // before this flag.
                    st->finByPeer_ = true;
                    st->wake();
                }
                break;
            case Cmd::PSH: {
                // Stored, an empty payload would reach the reader as a chunk of zero bytes.
                if (h->length == 0) break;
                // Read even when the stream is unknown; otherwise its bytes would be taken for the
                // next header.
                auto payload = co_await readPayload(h->length);
                if (!payload) {
                    if (!closed_) readError_ = payload.error();
                    failStreams();
                    co_return;
                }
                // The stream may have gone while the payload was read.
                it = streams_.find(h->streamId);
                if (it != streams_.end() && !it->second->closed_) {
                    // Only stored payloads are charged, since dropped ones have no reader to pay
                    // them back. Reading began with at least 1 in the budget and a payload is at
                    // most 65535 bytes, so it never falls below -65534.
                    bucket_ -= static_cast<std::ptrdiff_t>(payload->size());
                    it->second->buffers_.push_back(std::move(*payload));
                    it->second->wake();
                }
                break;
            }
            case Cmd::UPD: {
                std::uint8_t upd[kUpdPayloadSize];
                if (auto r = co_await readExact(upd, sizeof upd); !r) {
                    if (!closed_) readError_ = r.error();
                    failStreams();
                    co_return;
                }
                if (st) {
                    // Both values are little-endian: bytes 00 00 04 00 give 262144. The top byte
                    // is widened to unsigned first, because shifting it as an int could reach the
                    // sign bit.
                    st->peerConsumed_ = upd[0] | (upd[1] << 8) | (upd[2] << 16) |
                                        (static_cast<std::uint32_t>(upd[3]) << 24);
                    st->peerWindow_ = upd[4] | (upd[5] << 8) | (upd[6] << 16) |
                                      (static_cast<std::uint32_t>(upd[7]) << 24);
                }
                break;
            }
        }
    }
}

asio::awaitable<void> MuxSession::keepAlivePing() {
    for (;;) {
        pingTimer_.expires_after(cfg_.keepAliveInterval);
        co_await pingTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) co_return;
        if (!writeError_) {
            // Queued without waiting: the ping must never hold up the next tick.
            auto req = std::make_shared<WriteRequest>();
            req->frame = *EncodeFrame(Cmd::NOP, 0);
            req->signal = std::make_unique<asio::steady_timer>(strand_);
            // Pushed without regard to maxQueuedFrames, so a full queue cannot hold back the
            // keep-alive.
            control_.push_back(std::move(req));
            sendSignal_.Notify();
        }
        // An extra wake-up costs nothing, because recvLoop tests the budget again before it reads.
        bucketSignal_.Notify();
    }
}

asio::awaitable<void> MuxSession::keepAliveCheck() {
    for (;;) {
        checkTimer_.expires_after(cfg_.keepAliveTimeout);
        co_await checkTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) co_return;
        if (dataReady_) {
            // Each period needs a frame of its own. With a timeout of 30 s, a silent peer is
            // noticed between 30 and 60 s after its last frame, depending on when in the period
            // that frame came.
            dataReady_ = false;
            continue;
        }
        // A full budget means we stopped reading ourselves; the peer is not to blame.
        if (bucket_ > 0) {
            log::Debug("[q9-mux] no frame received for {} ms, closing session",
                       cfg_.keepAliveTimeout.count());
            closeOnStrand();
            co_return;
        }
    }
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> MuxSession::OpenStream() {
    // Named, not temporary: GCC 12 destroys temporaries of a co_await expression twice.
    auto op = [self = shared_from_this()] { return self->openOnStrand(); };
    auto r = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> MuxSession::openOnStrand() {
    if (closed_) co_return std::unexpected(MuxError(MuxErrc::ClosedPipe));
    if (goAway_) co_return std::unexpected(MuxError(MuxErrc::GoingAway));
    nextId_ += 2;
    // Steps of two keep ids odd or even and never reuse one until the 32-bit counter wraps,
    // 4294967295 + 2 giving 1. From then on goAway_ refuses every further stream on this session.
    if (nextId_ == 0 || nextId_ == 1) {
        goAway_ = true;
        co_return std::unexpected(MuxError(MuxErrc::GoingAway));
    }
    std::uint32_t id = nextId_;
    std::shared_ptr<MuxStream> st(new MuxStream(shared_from_this(), id));
    auto syn = *EncodeFrame(Cmd::SYN, id);
    // Having a deadline sends the SYN through the queue, where waiting can end. As a control frame
    // it passes queued data of other streams.
    auto r = co_await writeFrame(FrameClass::Control, std::move(syn),
                                 Clock::now() + cfg_.controlTimeout);
    if (!r) co_return std::unexpected(r.error());
    // The session may have failed or closed during the wait. Registering the stream then would add
    // it after the existing streams had been woken with the error.
    if (auto broken = brokenError()) co_return std::unexpected(*broken);
    streams_[id] = st;
    ++numStreams_;
    co_return st;
}

// ---------------------------------------------------------------------------------------------
// Stream

MuxStream::MuxStream(std::shared_ptr<MuxSession> s, std::uint32_t id)
    : sess_(std::move(s)), id_(id), readSignal_(sess_->strand_, kNever) {}

void MuxStream::SetReadDeadline(Clock::time_point t) {
    asio::dispatch(sess_->strand_, [self = shared_from_this(), t] {
        self->readDeadline_ = t;
        // Applies the new deadline to reads already waiting: one already past fails them at once,
        // a later one rearms the timer.
        self->wake();
    });
}

void MuxStream::SetWriteDeadline(Clock::time_point t) {
    // Nothing is woken here: a frame already waiting keeps the deadline it was queued with, and
    // the new one holds from the next frame on.
    asio::dispatch(sess_->strand_, [self = shared_from_this(), t] { self->writeDeadline_ = t; });
}

asio::awaitable<Result<std::size_t>> MuxStream::Read(std::span<std::uint8_t> buf) {
    auto r = co_await ReadChunk(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return r->n;
}

asio::awaitable<Result<MuxReadChunk>> MuxStream::ReadChunk(std::span<std::uint8_t> buf) {
    // Not a task of its own on the strand: a read that finds bytes waiting completes at once,
    // and one that waits is completed by whoever brings its bytes. Taken from a thread of the
    // pool, the strand runs the read in place when it is free, and the reader resumes on the
    // same thread, so a bulk reader does not bounce between threads for every frame.
    auto init = [self = shared_from_this()](auto handler, std::span<std::uint8_t> into) {
        asio::any_io_executor ex =
            asio::get_associated_executor(handler, self->sess_->strand_.get_inner_executor());
        // The buffer is kept as a bare span, so the caller must leave it in place until the read
        // completes.
        asio::dispatch(self->sess_->strand_,
                       [self, into, r = PendingRead{into, ReadHandler(std::move(handler)), std::move(ex)}]() mutable {
                           self->startRead(std::move(r));
                       });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<MuxReadChunk>)>(
        std::move(init), asio::use_awaitable, buf);
}

// Completes a read if that is possible now; no value means it has to wait. Buffered bytes come
// before the peer's FIN, session errors and the deadline, so data that arrived ahead of a failure
// is still delivered. A local close comes before them all.
std::optional<Result<MuxReadChunk>> MuxStream::tryRead(std::span<std::uint8_t> buf) {
    if (buf.empty()) return MuxReadChunk{};
    if (closed_) return std::unexpected(MuxError(MuxErrc::ClosedPipe));
    if (!buffers_.empty()) {
        // Never more than the rest of one received payload.
        auto& head = buffers_.front();
        // With 100 bytes waiting and room for 60, the first read takes 60 and reports no frame
        // end; the second takes the remaining 40 and does.
        std::size_t n = std::min(buf.size(), head.size());
        std::memcpy(buf.data(), head.bytes.data() + head.begin, n);
        head.begin += n;
        bool frameEnd = head.size() == 0;
        if (frameEnd) buffers_.pop_front();
        sess_->returnTokens(n);
        return MuxReadChunk{n, frameEnd};
    }
    if (finByPeer_) {
        // Both directions are done after a half-close: the session can forget the stream (a
        // later Close only marks it closed).
        if (writeClosed_) sess_->streamClosed(id_);
        return std::unexpected(MuxError(MuxErrc::Eof));
    }
    if (sess_->readError_) return std::unexpected(*sess_->readError_);
    if (sess_->protoError_) return std::unexpected(*sess_->protoError_);
    if (sess_->closed_) return std::unexpected(MuxError(MuxErrc::ClosedPipe));
    auto deadline = orNever(readDeadline_);
    if (deadline != kNever && Clock::now() >= deadline) {
        return std::unexpected(MuxError(MuxErrc::Timeout));
    }
    return std::nullopt;
}

void MuxStream::startRead(PendingRead read) {
    // A read that arrives while others wait must queue behind them, or it could take bytes due to
    // an earlier one.
    if (readers_.empty()) {
        if (auto r = tryRead(read.buf)) {
            finishRead(std::move(read), std::move(*r));
            return;
        }
    }
    readers_.push_back(std::move(read));
    armReadDeadline();
}

void MuxStream::finishRead(PendingRead read, Result<MuxReadChunk> r) {
    // Deferred to the reader's own executor: never run inside the strand, and a bulk reader's
    // next read then starts on this thread without waking another.
    auto ex = std::move(read.ex);
    asio::defer(ex, [h = std::move(read.handler), r = std::move(r)]() mutable {
        std::move(h)(std::move(r));
    });
}

// One timer serves all waiting reads, since the deadline belongs to the stream.
void MuxStream::armReadDeadline() {
    auto deadline = orNever(readDeadline_);
    if (readers_.empty() || deadline == kNever) {
        if (readSignal_.expiry() != kNever) readSignal_.expires_at(kNever);
        return;
    }
    // Already armed for this time; another async_wait would only add a second callback.
    if (readSignal_.expiry() == deadline) return;
    readSignal_.expires_at(deadline);
    // The weak reference lets the stream be destroyed while the timer is pending. An error code
    // means the wait was cancelled, usually because the deadline moved.
    readSignal_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->wake();
    });
}

// Serves waiting reads oldest first and stops at the first that cannot complete. New bytes may
// satisfy only some of them, while an end of stream or an error completes them all.
void MuxStream::wake() {
    while (!readers_.empty()) {
        auto r = tryRead(readers_.front().buf);
        if (!r) break;
        auto read = std::move(readers_.front());
        readers_.pop_front();
        finishRead(std::move(read), std::move(*r));
    }
    armReadDeadline();
}

asio::awaitable<Result<std::size_t>> MuxStream::Write(std::span<const std::uint8_t> data) {
    // Only the span is captured, so the caller's bytes must stay valid until the write completes.
    auto op = [self = shared_from_this(), data] { return self->writeOnStrand(data); };
    auto r = co_await asio::co_spawn(sess_->strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

asio::awaitable<Result<std::size_t>> MuxStream::writeOnStrand(std::span<const std::uint8_t> data) {
    // A FIN from the peer also ends writing on this side, reported as the end of the stream.
    if (finByPeer_) co_return std::unexpected(MuxError(MuxErrc::Eof));
    if (closed_ || writeClosed_) co_return std::unexpected(MuxError(MuxErrc::ClosedPipe));
    std::size_t sent = 0;
    // Each piece is awaited before the next, so other streams can send between them. At a maximum
    // of 32768, 70000 bytes go as 32768, 32768 and 4464.
    for (auto piece : SplitPayload(data, sess_->cfg_.maxFrameSize)) {
        std::array<std::uint8_t, kFrameHeaderSize> head{};
        EncodeFrameHeader(
            FrameHeader{kMuxVersion, Cmd::PSH, static_cast<std::uint16_t>(piece.size()), id_}, head);
        auto r = co_await sess_->writeFrame(MuxSession::FrameClass::Data,
                                            std::span<const std::uint8_t>(head), piece,
                                            orNever(writeDeadline_));
        // Only the error is returned, although earlier pieces may already have been sent.
        if (!r) co_return std::unexpected(r.error());
        sent += piece.size();
    }
    co_return sent;
}

asio::awaitable<Result<void>> MuxStream::Close() {
    auto op = [self = shared_from_this()] { return self->closeOnStrand(); };
    auto r = co_await asio::co_spawn(sess_->strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

asio::awaitable<Result<void>> MuxStream::CloseWrite() {
    auto op = [self = shared_from_this()] { return self->closeWriteOnStrand(); };
    auto r = co_await asio::co_spawn(sess_->strand_, std::move(op), asio::use_awaitable);
    co_return r;
}

asio::awaitable<Result<void>> MuxStream::closeWriteOnStrand() {
    if (closed_ || writeClosed_) co_return std::unexpected(MuxError(MuxErrc::ClosedPipe));
    // Set before the wait, so no new write can begin behind the FIN. The stream stays registered
    // and goes on receiving.
    writeClosed_ = true;
    auto fin = *EncodeFrame(Cmd::FIN, id_);
    auto r = co_await sess_->writeFrame(MuxSession::FrameClass::Data, std::move(fin),
                                        Clock::now() + sess_->cfg_.controlTimeout);
    co_return r;
}

asio::awaitable<Result<void>> MuxStream::closeOnStrand() {
    if (closed_) co_return std::unexpected(MuxError(MuxErrc::ClosedPipe));
    // From here recvLoop drops payloads for this stream without charging them, and the wake below
    // ends waiting reads with a closed pipe.
    closed_ = true;
    wake();
    if (writeClosed_) {
        // The FIN went out with CloseWrite.
        sess_->streamClosed(id_);
        co_return Result<void>{};
    }
    // A data frame, so it follows everything this stream wrote before.
    auto fin = *EncodeFrame(Cmd::FIN, id_);
    auto r = co_await sess_->writeFrame(MuxSession::FrameClass::Data, std::move(fin),
                                        Clock::now() + sess_->cfg_.controlTimeout);
    // Done whether or not the FIN went out, so the unread bytes return to the budget and the
    // session lets go of the stream.
    sess_->streamClosed(id_);
    co_return r;
}

}  // namespace tavro::q9
