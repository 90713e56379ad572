#include "net/interface_name.hpp"

#include <algorithm>

namespace tavro::net {

bool IsValidInterfaceName(std::string_view name) {
    constexpr std::size_t kIfNameSize = 16;  // IFNAMSIZ, terminating zero included
    if (name.empty() || name.size() >= kIfNameSize || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](unsigned char c) {
        // The kernel refuses isspace() characters; control characters are refused as well, so a
        // name can never break a log line.
        return c == '/' || c == ':' || c <= ' ' || c == 0x7F;
    });
}

}  // namespace tavro::net
