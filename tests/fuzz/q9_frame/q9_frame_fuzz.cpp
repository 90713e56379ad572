// libFuzzer entry for the multiplexer frame codec: parsing a stream of frames never reads past
// the input, a parsed frame re-encodes to the same bytes, and splitting covers the input exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "q9/codec/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::q9;
    std::span<const std::uint8_t> in(data, size);
    while (!in.empty()) {
        auto r = ParseFrame(in);
        if (!r || !*r) break;
        const FrameView& f = **r;
        if (f.size < kFrameHeaderSize || f.size > in.size()) std::abort();
        if (f.header.cmd == Cmd::PSH) {
            auto again = EncodeFrame(Cmd::PSH, f.header.streamId, f.payload);
            if (!again || !std::equal(again->begin(), again->end(), in.begin())) std::abort();
        }
        in = in.subspan(f.size);
    }
    std::size_t total = 0;
    std::size_t max = size % 7 + 1;
    for (auto piece : SplitPayload({data, size}, max)) {
        if (piece.empty() || piece.size() > max || piece.data() != data + total) std::abort();
        total += piece.size();
    }
    if (total != size) std::abort();
    return 0;
}
