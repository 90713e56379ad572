// libFuzzer entry for what the local proxy reads from applications in SOCKS5: the method list,
// the request's address (sized by its type byte first, as the session reads it) and the header
// of every UDP ASSOCIATE datagram. A decoded address must encode back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "inbound/socks5_codec.hpp"

namespace {

using namespace tavro::inbound;

// What a datagram header encodes to, without the three leading bytes and the payload.
std::vector<std::uint8_t> addressBytes(const Destination& d) {
    auto h = EncodeUdpHeader(d);
    return std::vector<std::uint8_t>(h.begin() + 3, h.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (size < 2) return 0;

    // A greeting: 05 n methods...
    const std::size_t n = std::min<std::size_t>(in[1], size - 2);
    const auto method = ChooseMethod(in.subspan(2, n), (in[0] & 1) != 0);
    if (method != kMethodNoAuth && method != kMethodUserPassword && method != kMethodNoneAcceptable)
        std::abort();

    // A request's address: type byte, then exactly the length it announces.
    const std::uint8_t atyp = in[0];
    if (auto len = AddressLength(atyp, in[1]); len && *len <= size - 1) {
        auto d = DecodeAddress(atyp, in.subspan(1, *len), (in[1] & 1) != 0);
        if (d) {
            (void)d->Text();
            std::vector<std::uint8_t> wire{atyp};
            wire.insert(wire.end(), in.begin() + 1, in.begin() + 1 + static_cast<long>(*len));
            if (addressBytes(*d) != wire) std::abort();
        }
    }

    // A UDP datagram as it arrives.
    if (auto u = ParseUdpRequest(in)) {
        if (u->headerSize > size) std::abort();
        const std::vector<std::uint8_t> header(in.begin() + 3,
                                               in.begin() + static_cast<long>(u->headerSize));
        if (addressBytes(u->destination) != header) std::abort();
    }
    (void)EncodeReply(ReplyCode::NotAllowed);
    return 0;
}
