// libFuzzer entry for the SOCKS5 codec: replies and UDP headers parse within their input and
// their reported sizes hold; any address text either fails or round-trips through the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "q9/codec/socks5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::q9;
    std::span<const std::uint8_t> in(data, size);

    if (auto r = ParseReply(in); r && *r) {
        if ((*r)->size > size || (*r)->size < 7) std::abort();
    }
    if (auto h = ParseUdpHeader(in); h && *h) {
        if ((*h)->size > size || (*h)->size < 7) std::abort();
    }
    (void)ParseMethodChoice(in);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto a = parseAddr(text)) {
        auto req = EncodeRequest(Socks5Command::Connect, *a);
        if (req.size() != 4 + 1 + a->host.size() + 2 || req[4] != a->host.size()) std::abort();
        if (std::string_view(reinterpret_cast<const char*>(&req[5]), a->host.size()) != a->host) {
            std::abort();
        }
        auto udp = buildUDPHeader(*a);
        auto parsed = ParseUdpHeader(udp);
        if (!parsed || !*parsed || (*parsed)->size != udp.size()) std::abort();
    }
    return 0;
}
