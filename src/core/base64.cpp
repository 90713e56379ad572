/*
 * Encodes three bytes as four characters and decodes by collecting six bits per character, with
 * Base64Encoding choosing alphabet, padding and strictness for both directions.
 */
#include "core/base64.hpp"

namespace tavro {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the six-bit value, or -1 for characters outside the chosen alphabet, "=" included.
int valueOf(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

std::unexpected<Error> illegalAt(std::size_t pos) {
    return fail("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data, Base64Encoding enc) {
    std::string_view abc = enc.urlAlphabet ? kUrlAlphabet : kStdAlphabet;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One or two bytes are left, filled up with zero bits. The single byte "M" (0x4D) gives the
    // values 19 and 16, so "TQ", plus "==" when padded.
    if (std::size_t rest = data.size() - i; rest > 0) {
        std::uint32_t v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        if (rest == 2) out += abc[(v >> 6) & 63];
        if (enc.padded) out.append(3 - rest, '=');
    }
    return out;
}

std::string EncodeBase64(std::string_view data, Base64Encoding enc) {
    return EncodeBase64(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), enc);
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, Base64Encoding enc) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') clean += c;
    }
    const std::size_t n = clean.size();
    std::size_t dataLen = n;
    if (enc.padded) {
        if (n % 4 != 0) return illegalAt(n / 4 * 4);
        // Padding only ends the last group; an "=" anywhere else is an illegal character below.
        if (n > 0 && clean[n - 1] == '=') dataLen = clean[n - 2] == '=' ? n - 2 : n - 1;
    } else if (n % 4 == 1) {
        return illegalAt(n - 1);
    }
    std::vector<std::uint8_t> out;
    out.reserve(dataLen * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLen; ++i) {
        int v = valueOf(clean[i], enc.urlAlphabet);
        if (v < 0) return illegalAt(i);
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // For "TQ" 12 bits are collected; shifting out the lower 4 leaves 0x4D. Older bits remain
        // in acc, and the cast cuts them off.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // The bits left over should be zero. "TR" decodes to the same byte as "TQ" but leaves 0001, so
    // strict mode rejects it.
    if (enc.strictTrailingBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return illegalAt(dataLen - 1);
    }
    return out;
}

}  // namespace tavro
