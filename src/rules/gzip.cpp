/*
 * Compresses and decompresses gzip data through zlib, either whole or chunk by chunk. Gunzip
 * checks the two leading bytes and then hands its input to a GunzipStream, so both ways share one
 * inflate loop. The stream keeps zlib's state between calls, so chunks must arrive in order, and
 * the caller has to ask Finished afterwards because Feed also succeeds on input that just stops
 * early.
 */
#include "rules/gzip.hpp"

#include <zlib.h>

#include <cstring>

namespace tavro::rules {

Result<std::string> GzipCompress(std::string_view text) {
    z_stream z{};
    // 15 is zlib's largest window, 32 KiB; adding 16 selects gzip framing instead of zlib's own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return fail("gzip: deflateInit failed");
    }
    std::string out;
    // deflateBound gives an upper limit for the output, so one Z_FINISH call is enough and any
    // result other than Z_STREAM_END is a failure.
    out.resize(deflateBound(&z, uLong(text.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    std::size_t produced = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return failf("gzip: deflate failed ({})", rc);
    out.resize(produced);
    return out;
}

GunzipResult Gunzip(std::string_view bytes) {
    GunzipResult r;
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
        static_cast<unsigned char>(bytes[1]) != 0x8b) {
        r.badHeader = true;
        r.error = bytes.empty() ? "EOF" : "gzip: invalid header";
        return r;
    }
    GunzipStream s;
    auto fed = s.Feed(bytes, [&](std::string_view piece) {
        r.data.append(piece);
        return true;
    });
    if (!fed) {
        r.error = fed.error().message;
    } else if (!s.Finished()) {
        r.error = "unexpected EOF";
    }
    return r;
}

GunzipStream::GunzipStream() {
    auto* z = new z_stream{};
    inflateInit2(z, 15 + 16);
    z_ = z;
}

GunzipStream::~GunzipStream() {
    auto* z = static_cast<z_stream*>(z_);
    inflateEnd(z);
    delete z;
}

Result<void> GunzipStream::Feed(std::string_view chunk, const std::function<bool(std::string_view)>& out) {
    auto* z = static_cast<z_stream*>(z_);
    // Looks at one byte only, since the first chunk may be that short. Rejection leaves total_ at
    // 0, so SawHeader stays false.
    if (total_ == 0 && !chunk.empty() && static_cast<unsigned char>(chunk[0]) != 0x1f) {
        return fail("gzip: invalid header");
    }
    total_ += chunk.size();
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z->avail_in = uInt(chunk.size());
    char buf[64 * 1024];
    for (;;) {
        z->next_out = reinterpret_cast<Bytef*>(buf);
        z->avail_out = sizeof(buf);
        int rc = inflate(z, Z_NO_FLUSH);
        std::size_t n = sizeof(buf) - z->avail_out;
        if (n > 0 && !out(std::string_view(buf, n))) return fail("write failed");
        if (rc == Z_STREAM_END) {
            finished_ = true;
            // A following member (concatenated gzip) continues the stream.
            if (z->avail_in == 0) break;
            inflateReset(z);
            continue;
        }
        if (rc == Z_BUF_ERROR) break;  // needs more input
        if (rc != Z_OK) {
            return failf("gzip: {}", z->msg != nullptr ? z->msg : "invalid data");
        }
        // Space left in buf means inflate has nothing more to give; a full buf may hide further
        // output, so the loop runs again.
        if (z->avail_in == 0 && z->avail_out != 0) break;
    }
    return {};
}

}  // namespace tavro::rules
