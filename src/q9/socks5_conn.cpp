#include "q9/socks5_conn.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/log.hpp"

namespace tavro::q9 {
namespace {

// Fills `out` exactly, one stream read at a time, so nothing past it is consumed. Yields whether
// the last byte ended a frame. The end of the stream before the first byte is "EOF", after some
// bytes "unexpected EOF" (both carry the end-of-stream code).
asio::awaitable<Result<bool>> readExact(MuxStream& st, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    bool frameEnd = false;
    while (got < out.size()) {
        auto r = co_await st.ReadChunk(out.subspan(got));
        if (!r) {
            if (got > 0 && r.error().is(MuxErrc::Eof)) {
                co_return fail("unexpected EOF", make_error_code(MuxErrc::Eof));
            }
            co_return std::unexpected(r.error());
        }
        got += r->n;
        frameEnd = r->frameEnd;
    }
    co_return frameEnd;
}

bool isUdpNetwork(std::string_view network) {
    std::string lower(network);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.starts_with("udp");
}

// The reply, read to its last byte: the first 5 bytes say how long the rest is.
asio::awaitable<Result<Socks5Reply>> readReply(MuxStream& st) {
    std::array<std::uint8_t, 4 + 1 + 255 + 2> buf{};
    auto head = std::span(buf).first(kReplyHeadSize);
    if (auto r = co_await readExact(st, head); !r) co_return std::unexpected(r.error());
    auto total = ReplyLength(head);
    if (!total) co_return std::unexpected(total.error());
    auto rest = std::span(buf).subspan(kReplyHeadSize, *total - kReplyHeadSize);
    if (auto r = co_await readExact(st, rest); !r) co_return std::unexpected(r.error());
    auto reply = ParseReply(std::span(buf).first(*total));
    if (!reply) co_return std::unexpected(reply.error());
    co_return **reply;  // complete: exactly `total` bytes were read
}

// Closes the stream after a failed exchange; the failure is what the caller reports.
asio::awaitable<void> closeQuietly(MuxStream& st) {
    auto r = co_await st.Close();
    if (!r)
        log::Debug("[socks5] closing stream {} after a failed exchange: {}", st.ID(), r.error());
}

// Greeting out, method choice in.
asio::awaitable<Result<std::uint8_t>> negotiate(MuxStream& st) {
    auto w = co_await st.Write(kSocks5Greeting);
    if (!w) co_return std::unexpected(w.error());
    std::array<std::uint8_t, 2> choice{};
    if (auto r = co_await readExact(st, choice); !r) co_return std::unexpected(r.error());
    co_return ParseMethodChoice(choice);
}

}  // namespace

asio::awaitable<Result<Socks5Conn>> socks5Connect(std::shared_ptr<MuxStream> stream,
                                                  std::string network, std::string address) {
    log::Trace("[socks5] handshake -> {}://{}", network, address);
    if (!stream) co_return fail("socks5 handshake failed: no stream");
    MuxStream& st = *stream;

    // One method offered (no authentication). Any method but "no acceptable method" is taken,
    // and no method-specific sub-negotiation follows.
    auto method = co_await negotiate(st);
    if (!method) {
        co_await closeQuietly(st);
        log::Info("[socks5] handshake failed: {}", method.error());
        co_return failWrap("socks5 handshake failed", method.error());
    }

    const bool udp = isUdpNetwork(network);
    if (udp) {
        log::Debug("[socks5] UDP ASSOCIATE -> {}", address);
    } else {
        log::Debug("[socks5] TCP CONNECT -> {}", address);
    }

    auto target = parseAddr(address);
    if (!target) {
        co_await closeQuietly(st);
        co_return failWrap("invalid address", target.error());
    }

    auto request =
        EncodeRequest(udp ? Socks5Command::UdpAssociate : Socks5Command::Connect, *target);
    if (auto w = co_await st.Write(request); !w) {
        co_await closeQuietly(st);
        if (udp) {
            log::Info("[socks5] UDP ASSOCIATE request write failed: {}", w.error());
            co_return failWrap("socks5 udp associate request failed", w.error());
        }
        log::Info("[socks5] CONNECT request write failed: {}", w.error());
        co_return failWrap("socks5 request failed", w.error());
    }

    // Read to its last byte and no further: what follows is the stream's own data.
    auto reply = co_await readReply(st);
    if (!reply) {
        co_await closeQuietly(st);
        if (udp) {
            log::Info("[socks5] UDP ASSOCIATE reply read failed: {}", reply.error());
            co_return failWrap("socks5 udp associate reply failed", reply.error());
        }
        log::Info("[socks5] CONNECT reply read failed: {}", reply.error());
        co_return failWrap("socks5 reply failed", reply.error());
    }
    if (reply->code != 0) {
        co_await closeQuietly(st);
        if (udp) {
            log::Info("[socks5] UDP ASSOCIATE failed: reply={}", reply->code);
            co_return failf("socks5 udp associate failed: {}", reply->code);
        }
        log::Info("[socks5] CONNECT failed: reply={}", reply->code);
        co_return failf("socks5 connect failed: {}", reply->code);
    }

    if (!udp) {
        log::Debug("[socks5] CONNECT <- ok");
        co_return Socks5Conn{std::move(stream), nullptr};
    }
    // The bound address names the server's relay socket; datagrams travel in the stream instead.
    const bool v6 = reply->addrType == Socks5AddrType::IPv6;
    log::Debug("[socks5] UDP ASSOCIATE <- ok (relay: {}{}{}:{})", v6 ? "[" : "", reply->boundHost,
               v6 ? "]" : "", reply->boundPort);
    auto conn = std::make_shared<udpTunnelConn>(stream, std::move(*target));
    co_return Socks5Conn{std::move(stream), std::move(conn)};
}

asio::awaitable<Result<Socks5Conn>> socks5ConnectWithDeadline(std::shared_ptr<MuxStream> stream,
                                                              std::string network,
                                                              std::string address,
                                                              std::chrono::milliseconds timeout) {
    if (!stream) co_return fail("socks5 handshake failed: no stream");
    stream->SetDeadline(Clock::now() + timeout);
    auto r = co_await socks5Connect(stream, std::move(network), std::move(address));
    stream->SetDeadline({});
    co_return r;
}

// ---------------------------------------------------------------------------------------------
// udpTunnelConn

udpTunnelConn::udpTunnelConn(std::shared_ptr<MuxStream> stream, Socks5Addr target)
    : stream_(std::move(stream)),
      targetAddr_(std::move(target)),
      header_(buildUDPHeader(targetAddr_)) {}

asio::awaitable<Result<std::size_t>> udpTunnelConn::Write(std::span<const std::uint8_t> datagram) {
    const std::size_t limit = MaxDatagramSize(header_.size());
    if (datagram.size() > limit) {
        co_return failf("UDP datagram too large: {} bytes, at most {} fit in one frame",
                        datagram.size(), limit);
    }
    std::vector<std::uint8_t> packet;
    packet.reserve(header_.size() + datagram.size());
    packet.insert(packet.end(), header_.begin(), header_.end());
    packet.insert(packet.end(), datagram.begin(), datagram.end());
    auto w = co_await stream_->Write(packet);
    if (!w) co_return std::unexpected(w.error());
    log::Trace("[udp-tunnel] Wrote {} bytes (total {} with header)", datagram.size(),
               packet.size());
    co_return datagram.size();
}

asio::awaitable<Result<void>> udpTunnelConn::readHeader(bool& frameEnd, bool& malformed) {
    // Reserved, reserved, fragment, address type; then the address and port by type.
    std::array<std::uint8_t, 4 + 1 + 255 + 2> buf{};
    auto head = std::span(buf).first(kUdpHeaderHeadSize + 1);
    auto r = co_await readExact(*stream_, head.first(kUdpHeaderHeadSize));
    if (!r) co_return std::unexpected(r.error());
    frameEnd = *r;
    auto len = UdpHeaderLength(head.first(kUdpHeaderHeadSize));
    if (!len) {
        malformed = true;
        co_return std::unexpected(len.error());
    }
    std::size_t have = kUdpHeaderHeadSize;
    if (!*len) {  // a name: its length byte comes first
        r = co_await readExact(*stream_, head.subspan(kUdpHeaderHeadSize, 1));
        if (!r) co_return std::unexpected(r.error());
        frameEnd = *r;
        have = kUdpHeaderHeadSize + 1;
        len = UdpHeaderLength(head);
    }
    r = co_await readExact(*stream_, std::span(buf).subspan(have, **len - have));
    if (!r) co_return std::unexpected(r.error());
    frameEnd = *r;
    co_return Result<void>{};
}

asio::awaitable<std::size_t> udpTunnelConn::dropRestOfFrame() {
    // The rest of a frame is already buffered in the session: these reads never wait.
    std::array<std::uint8_t, 2048> scratch{};
    std::size_t dropped = 0;
    for (;;) {
        auto r = co_await stream_->ReadChunk(scratch);
        if (!r) co_return dropped;
        dropped += r->n;
        if (r->frameEnd) co_return dropped;
    }
}

asio::awaitable<Result<std::size_t>> udpTunnelConn::Read(std::span<std::uint8_t> buf) {
    bool frameEnd = false, malformed = false;
    if (auto h = co_await readHeader(frameEnd, malformed); !h) {
        // A frame with a malformed header is one bad datagram: skip it whole, so the next read
        // starts at the next frame instead of inside this one.
        if (malformed && !frameEnd) co_await dropRestOfFrame();
        co_return std::unexpected(h.error());
    }
    // The header filled its frame: an empty datagram. Reading on would take the next datagram's
    // header for this one's payload.
    if (frameEnd) {
        log::Trace("[udp-tunnel] Read {} bytes", 0);
        co_return 0;
    }
    std::size_t n = 0;
    if (!buf.empty()) {
        auto r = co_await stream_->ReadChunk(buf);
        if (!r) co_return std::unexpected(r.error());
        n = r->n;
        frameEnd = r->frameEnd;
    }
    if (!frameEnd) {
        auto dropped = co_await dropRestOfFrame();
        log::Debug("[udp-tunnel] datagram of {} bytes cut to the {}-byte buffer", n + dropped,
                   buf.size());
    }
    log::Trace("[udp-tunnel] Read {} bytes", n);
    co_return n;
}

asio::awaitable<Result<void>> udpTunnelConn::Close() {
    auto r = co_await stream_->Close();
    co_return r;
}

}  // namespace tavro::q9
