// Interface names come from the kernel's interface list, the store and the route manager, and
// end up as arguments of system tools and in /proc paths; each is checked before use.
#pragma once

#include <string_view>

namespace tavro::net {

// The kernel's own rule: 1 to 15 bytes, not "." or "..", no '/', ':' or white space.
bool IsValidInterfaceName(std::string_view name);

}  // namespace tavro::net
