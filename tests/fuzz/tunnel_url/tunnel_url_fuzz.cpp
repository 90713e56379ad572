// libFuzzer entry for the tunnel URL parser and the auth-URL builder. Also linked into the
// corpus replay that runs in ctest with any compiler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::config;
    std::string text(reinterpret_cast<const char*>(data), size);

    for (const auto& a : parseAddrs(text)) {
        if (a.empty() || a.find(':') == std::string::npos) std::abort();
    }
    auto parsed = ParseSimpleTunnel(SimpleTunnel{"", "", text});
    if (!parsed) return 0;
    if (parsed->Protocol != "q9wss" || parsed->Domain.empty() || parsed->Addrs.empty()) {
        std::abort();
    }
    // Only URLs with their own credentials: the other path reads the store and the identity.
    if (!parsed->User.empty() && !parsed->Password.empty()) {
        auto auth = GenerateAuthURL(*parsed);
        if (!auth || auth->rfind("q9wss://", 0) != 0) std::abort();
        // The escaped credentials never leave the user-info part.
        auto at = auth->rfind('@');
        if (at == std::string::npos || auth->find('/', 8) < at) std::abort();
    }
    return 0;
}
