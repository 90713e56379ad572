/*
 * Converts multiplexer frames to bytes and back, keeping no state between calls. Outgoing data is
 * cut by SplitPayload into pieces that EncodeFrame can each wrap behind a header. Incoming bytes
 * go through ParseFrame, which decodes the header, works out how many payload bytes really follow,
 * and yields a view once they are all there.
 */
#include "q9/codec/frame.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tavro::q9 {

void EncodeFrameHeader(const FrameHeader& h, std::span<std::uint8_t, kFrameHeaderSize> out) {
    out[0] = h.version;
    out[1] = static_cast<std::uint8_t>(h.cmd);
    out[2] = static_cast<std::uint8_t>(h.length & 0xFF);
    out[3] = static_cast<std::uint8_t>(h.length >> 8);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>((h.streamId >> (8 * i)) & 0xFF);
    }
}

Result<std::vector<std::uint8_t>> EncodeFrame(Cmd cmd, std::uint32_t streamId,
                                              std::span<const std::uint8_t> payload) {
    // Must come before the narrowing cast below: 65,536 would wrap to length 0, and the receiver
    // would read the payload as further headers.
    if (payload.size() > std::numeric_limits<std::uint16_t>::max()) {
        return failf("frame payload too large: {} bytes", payload.size());
    }
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    EncodeFrameHeader(FrameHeader{kMuxVersion, cmd, static_cast<std::uint16_t>(payload.size()),
                                  streamId},
                      header);
    // Reserved, then appended: a zero-filled payload-sized buffer would be written twice.
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderSize + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<FrameHeader> DecodeFrameHeader(std::span<const std::uint8_t> b) {
    if (b.size() < kFrameHeaderSize) return fail("short frame header");
    // Commands run from 0 to UPD without gaps, so this one bound ensures the cast below gives a
    // named command.
    if (b[0] != kMuxVersion || b[1] > static_cast<std::uint8_t>(Cmd::UPD)) {
        return fail(kInvalidProtocol);
    }
    FrameHeader h;
    h.version = b[0];
    h.cmd = static_cast<Cmd>(b[1]);
    h.length = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    h.streamId = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                 (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
    return h;
}

std::size_t PayloadSizeOnWire(const FrameHeader& h) {
    switch (h.cmd) {
        case Cmd::PSH: return h.length;
        case Cmd::UPD: return kUpdPayloadSize;
        // SYN, FIN and NOP carry nothing; a non-zero length on them is not followed by bytes.
        default: return 0;
    }
}

Result<std::optional<FrameView>> ParseFrame(std::span<const std::uint8_t> bytes) {
    // Tested here first because DecodeFrameHeader treats a short header as an error, while here it
    // only means more bytes are needed.
    if (bytes.size() < kFrameHeaderSize) return std::optional<FrameView>{};
    auto h = DecodeFrameHeader(bytes);
    if (!h) return std::unexpected(h.error());
    // A PSH of length 5 needs 13 bytes; a SYN claiming length 5 needs just 8.
    std::size_t need = kFrameHeaderSize + PayloadSizeOnWire(*h);
    if (bytes.size() < need) return std::optional<FrameView>{};
    return FrameView{*h, bytes.subspan(kFrameHeaderSize, need - kFrameHeaderSize), need};
}

std::vector<std::span<const std::uint8_t>> SplitPayload(std::span<const std::uint8_t> data,
                                                        std::size_t maxPayload) {
    std::vector<std::span<const std::uint8_t>> out;
    // A zero step would never advance the loop below.
    if (maxPayload == 0) return out;
    // With the default limit, 70,000 bytes become 32,768, 32,768 and 4,464.
    for (std::size_t off = 0; off < data.size(); off += maxPayload) {
        out.push_back(data.subspan(off, std::min(maxPayload, data.size() - off)));
    }
    return out;
}

}  // namespace tavro::q9
