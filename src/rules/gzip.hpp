// gzip in memory (rule caches) and streaming (downloads).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavro::rules {

// Default compression level, gzip framing.
Result<std::string> GzipCompress(std::string_view text);

struct GunzipResult {
    std::string data;                  // what was decompressed, also when an error came later
    bool badHeader = false;            // not a gzip stream at all
    std::optional<std::string> error;  // the stream broke part-way (or was not gzip)
};
GunzipResult Gunzip(std::string_view bytes);

// Incremental decompressor for downloads: Feed compressed chunks, get decompressed ones.
class GunzipStream {
public:
    GunzipStream();
    ~GunzipStream();
    GunzipStream(const GunzipStream&) = delete;
    GunzipStream& operator=(const GunzipStream&) = delete;
    // Calls `out` with each decompressed piece; fails on corrupt data ("invalid header" for a
    // stream that does not start like gzip).
    Result<void> Feed(std::string_view chunk, const std::function<bool(std::string_view)>& out);
    // True once at least one complete gzip member has ended.
    bool Finished() const { return finished_; }
    bool SawHeader() const { return total_ > 0; }

private:
    void* z_;
    bool finished_ = false;
    std::size_t total_ = 0;
};

}  // namespace tavro::rules
