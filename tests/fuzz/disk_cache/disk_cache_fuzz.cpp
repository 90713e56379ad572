// libFuzzer entry: the input is decoded as a disk cache file; whatever decodes must encode, and
// the encoded text must decode to the same entries again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/disk_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::dns;
    constexpr std::int64_t kNow = 1'700'000'000;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = DecodeDiskCacheFile(text, kNow);
    if (!decoded) return 0;
    auto encoded = EncodeDiskCacheFile(*decoded, kNow);
    if (!encoded) std::abort();
    auto again = DecodeDiskCacheFile(*encoded, kNow);
    if (!again) std::abort();
    auto reencoded = EncodeDiskCacheFile(*again, kNow);
    if (!reencoded || *reencoded != *encoded) std::abort();
    return 0;
}
