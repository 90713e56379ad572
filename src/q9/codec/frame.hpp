// Frames of the q9 stream multiplexer, version 1: an 8-byte header (version, command, payload
// length and stream id, multi-byte fields little-endian) followed by the payload. Written by hand
// because no packaged C++ library speaks this framing. Pure: bytes in, values out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tavro::q9 {

enum class Cmd : std::uint8_t {
    SYN = 0,  // opens a stream
    FIN = 1,  // the sender sends no more data on the stream
    PSH = 2,  // data
    NOP = 3,  // keep-alive
    UPD = 4,  // window update of version 2; only ever received
};

inline constexpr std::uint8_t kMuxVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 8;
// Payload bytes of the window update a version-2 peer may send, whatever its length field says.
inline constexpr std::size_t kUpdPayloadSize = 8;
// Largest payload this client puts in one frame (the field itself allows 65 535).
inline constexpr std::size_t kMaxFramePayload = 32768;

struct FrameHeader {
    std::uint8_t version = kMuxVersion;
    Cmd cmd = Cmd::NOP;
    std::uint16_t length = 0;
    std::uint32_t streamId = 0;
};

// A whole frame found at the start of a buffer; `payload` points into that buffer.
struct FrameView {
    FrameHeader header;
    std::span<const std::uint8_t> payload;
    std::size_t size = 0;  // bytes the frame takes in the buffer
};

// The error text of a frame with a foreign version or an unknown command.
inline constexpr const char* kInvalidProtocol = "invalid protocol";

void EncodeFrameHeader(const FrameHeader& h, std::span<std::uint8_t, kFrameHeaderSize> out);

// Header and payload in one buffer, ready for a single write. Fails when the payload does not fit
// the 16-bit length field.
Result<std::vector<std::uint8_t>> EncodeFrame(Cmd cmd, std::uint32_t streamId,
                                              std::span<const std::uint8_t> payload = {});

// `head` then `body` in one buffer, for a writer that takes a frame or message whole.
inline std::vector<std::uint8_t> JoinParts(std::span<const std::uint8_t> head,
                                           std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(head.size() + body.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Decodes the first 8 bytes. Fails with "invalid protocol" for a version other than 1 or an
// unknown command, and with "short frame header" when fewer than 8 bytes are given.
Result<FrameHeader> DecodeFrameHeader(std::span<const std::uint8_t> bytes);

// Number of payload bytes that follow a decoded header on the wire (UPD carries 8 whatever its
// length field says).
std::size_t PayloadSizeOnWire(const FrameHeader& h);

// The frame at the start of `bytes`: nullopt while the buffer holds only a part of it, an error
// when the header is invalid.
Result<std::optional<FrameView>> ParseFrame(std::span<const std::uint8_t> bytes);

// The pieces a stream write is cut into, each the payload of one PSH frame: at most `maxPayload`
// bytes each, in order, none empty (an empty write sends nothing).
std::vector<std::span<const std::uint8_t>> SplitPayload(std::span<const std::uint8_t> data,
                                                        std::size_t maxPayload = kMaxFramePayload);

}  // namespace tavro::q9
