// The client side of the q9 stream multiplexer (version 1 framing, see q9/codec/frame.hpp) over
// a byte stream that takes whole frames: many streams in one session. Written by hand: no
// packaged C++ library speaks this framing.
//
// All state lives on the session's strand; the public awaitables hop onto it and back. Four
// tasks per session: receive, send (fed by a two-class queue: SYN/NOP before PSH/FIN), keep-alive
// ping and keep-alive check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "q9/codec/frame.hpp"
#include "q9/strand_signal.hpp"

namespace tavro::q9 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The byte stream under a session. ReadSome returns whatever bytes arrived (frames may be split
// or joined arbitrarily); WriteFrame takes exactly one whole frame, which the transport keeps
// whole (one WebSocket message on one path). The session never runs two WriteFrame at once.
class FrameTransport {
public:
    virtual ~FrameTransport() = default;
    virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) = 0;
    // The next bytes as a buffer of their own (never empty). A transport that receives whole
    // messages hands them on as they are, so the session can keep a payload without copying.
    virtual asio::awaitable<Result<std::vector<std::uint8_t>>> ReadBlock();
    virtual asio::awaitable<Result<void>> WriteFrame(std::span<const std::uint8_t> frame) = 0;
    // One frame given as its header and its payload, so a payload need not first be copied in
    // behind its header. The default joins them for WriteFrame.
    virtual asio::awaitable<Result<void>> WriteFrameParts(std::span<const std::uint8_t> head,
                                                          std::span<const std::uint8_t> body);
    virtual void Close() = 0;
};

struct MuxConfig {
    std::chrono::milliseconds keepAliveInterval{5000};
    std::chrono::milliseconds keepAliveTimeout{15000};
    std::size_t maxFrameSize = kMaxFramePayload;
    std::size_t maxReceiveBuffer = 4 * 1024 * 1024;
    std::size_t maxStreamBuffer = 512 * 1024;  // version 2 only; checked, otherwise unused
    std::chrono::milliseconds controlTimeout{30000};  // SYN and FIN hand-over limit
    std::size_t maxQueuedFrames = 1024;
};

Result<void> VerifyConfig(const MuxConfig& c);

// Identity of the session's fixed errors (compared through wrapping).
const std::error_category& MuxCategory();
enum class MuxErrc { ClosedPipe = 1, Eof, Timeout, InvalidProtocol, GoingAway };
std::error_code make_error_code(MuxErrc e);
Error MuxError(MuxErrc e);

class MuxSession;

// One read's count, and whether it took the last byte of a received payload (a frame boundary:
// what follows, if anything, comes from the next PSH frame).
struct MuxReadChunk {
    std::size_t n = 0;
    bool frameEnd = false;
};

class MuxStream : public std::enable_shared_from_this<MuxStream> {
public:
    std::uint32_t ID() const { return id_; }

    // Bytes of one received frame at most; end of stream (MuxErrc::Eof) after the peer's FIN
    // once the buffer is empty.
    asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf);
    // Read, also telling whether the frame was used up: message-oriented users (datagrams carried
    // one per frame) need the boundary to skip what did not fit and to see empty datagrams.
    asio::awaitable<Result<MuxReadChunk>> ReadChunk(std::span<std::uint8_t> buf);
    // Cut into PSH frames of at most the frame size; returns the count sent so far on error.
    asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> data);
    // Sends FIN after everything written before; a second close fails with the closed pipe.
    asio::awaitable<Result<void>> Close();
    // Sends FIN but keeps reading until the peer's FIN (the peer passes the half-close on to
    // the destination, which may still answer); the stream ends at that end of stream. A later
    // Close only releases it.
    asio::awaitable<Result<void>> CloseWrite();

    // A zero time_point clears the deadline.
    void SetReadDeadline(Clock::time_point t);
    void SetWriteDeadline(Clock::time_point t);
    void SetDeadline(Clock::time_point t) {
        SetReadDeadline(t);
        SetWriteDeadline(t);
    }

private:
    friend class MuxSession;
    MuxStream(std::shared_ptr<MuxSession> s, std::uint32_t id);
    using ReadHandler = asio::any_completion_handler<void(Result<MuxReadChunk>)>;
    struct PendingRead {
        std::span<std::uint8_t> buf;
        ReadHandler handler;
        asio::any_io_executor ex;  // the reader's, where it resumes
    };
    // Strand: the read's outcome now, or nothing while it must wait.
    std::optional<Result<MuxReadChunk>> tryRead(std::span<std::uint8_t> buf);
    void startRead(PendingRead read);
    void finishRead(PendingRead read, Result<MuxReadChunk> r);
    void armReadDeadline();
    asio::awaitable<Result<std::size_t>> writeOnStrand(std::span<const std::uint8_t> data);
    asio::awaitable<Result<void>> closeOnStrand();
    asio::awaitable<Result<void>> closeWriteOnStrand();
    void wake();

    std::shared_ptr<MuxSession> sess_;
    std::uint32_t id_;
    // Strand state.
    // Received payloads, one per frame; a payload is bytes[begin..end) and reading advances
    // begin (a payload kept in the block it arrived in starts after the frame header).
    struct Payload {
        std::vector<std::uint8_t> bytes;
        std::size_t begin = 0;
        std::size_t size() const { return bytes.size() - begin; }
    };
    std::deque<Payload> buffers_;
    bool finByPeer_ = false;
    bool closed_ = false;
    bool writeClosed_ = false;
    std::uint32_t peerConsumed_ = 0, peerWindow_ = 0;
    Clock::time_point readDeadline_{}, writeDeadline_{};
    // Reads waiting for bytes, in the order they came; `wake` completes what it can.
    std::deque<PendingRead> readers_;
    asio::steady_timer readSignal_;  // the read deadline while a read waits
};

class MuxSession : public std::enable_shared_from_this<MuxSession> {
public:
    // Starts the session's tasks on a strand of `ex`. Fails only on an invalid configuration.
    static Result<std::shared_ptr<MuxSession>> Start(asio::any_io_executor ex,
                                                     std::shared_ptr<FrameTransport> transport,
                                                     MuxConfig cfg = {});
    // The same on a given strand, shared with the transport so that the transport's tasks and
    // the session's never run at once.
    static Result<std::shared_ptr<MuxSession>> Start(asio::strand<asio::any_io_executor> strand,
                                                     std::shared_ptr<FrameTransport> transport,
                                                     MuxConfig cfg = {});
    ~MuxSession();

    asio::awaitable<Result<std::shared_ptr<MuxStream>>> OpenStream();
    // Closes the session, every stream and the transport under it.
    void Close();
    bool IsClosed() const;
    std::size_t NumStreams() const;

private:
    friend class MuxStream;
    struct WriteRequest {
        std::vector<std::uint8_t> frame;
        bool done = false;
        Result<void> result;
        std::unique_ptr<asio::steady_timer> signal;
    };
    enum class FrameClass { Control, Data };

    MuxSession(asio::strand<asio::any_io_executor> strand, std::shared_ptr<FrameTransport> t, MuxConfig cfg);
    void startTasks();
    asio::awaitable<void> recvLoop();
    asio::awaitable<void> sendLoop();
    asio::awaitable<void> keepAlivePing();
    asio::awaitable<void> keepAliveCheck();
    asio::awaitable<Result<std::shared_ptr<MuxStream>>> openOnStrand();
    // Queues a frame and waits until it was handed to the transport or `deadline` passed.
    asio::awaitable<Result<void>> writeFrame(FrameClass cls, std::vector<std::uint8_t> frame,
                                             Clock::time_point deadline);
    // The same for a frame in two parts (header, payload), which stay the caller's until this
    // returns; they are joined only when the frame must wait in the queue.
    asio::awaitable<Result<void>> writeFrame(FrameClass cls, std::span<const std::uint8_t> head,
                                             std::span<const std::uint8_t> body,
                                             Clock::time_point deadline);
    asio::awaitable<Result<void>> readExact(std::uint8_t* out, std::size_t n);
    asio::awaitable<Result<MuxStream::Payload>> readPayload(std::size_t n);
    void closeOnStrand();
    // Records a failed transport write and fails every queued frame with it.
    void failWrites(const Error& e);
    void returnTokens(std::size_t n);
    void streamClosed(std::uint32_t id);
    std::optional<Error> brokenError() const;
    static asio::awaitable<void> waitOn(asio::steady_timer& t, Clock::time_point until);

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<FrameTransport> transport_;
    MuxConfig cfg_;

    // Strand state.
    std::map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
    std::uint32_t nextId_ = 1;
    bool goAway_ = false;
    bool closed_ = false;
    std::optional<Error> readError_, writeError_, protoError_;
    std::ptrdiff_t bucket_ = 0;
    bool dataReady_ = false;
    std::deque<std::shared_ptr<WriteRequest>> control_, data_;
    bool sending_ = false;  // a frame is with the transport (one at a time)
    StrandSignal sendSignal_;    // wakes the send loop
    StrandSignal queueSignal_;   // wakes submitters waiting for queue room
    StrandSignal bucketSignal_;  // wakes the receive loop when budget returns
    asio::steady_timer pingTimer_, checkTimer_;
    std::vector<std::uint8_t> block_;  // the transport's current block and the read position
    std::size_t blockPos_ = 0;
    std::atomic<bool> closedFlag_{false};
    std::atomic<std::size_t> numStreams_{0};
};

}  // namespace tavro::q9

template <>
struct std::is_error_code_enum<tavro::q9::MuxErrc> : std::true_type {};
