// The watcher's wait between polls. On Linux it also ends early when the kernel announces a
// link, address or route change, so a change is seen at once; the 5 s poll stays as the
// fallback and is the only mechanism elsewhere.
#pragma once

#include "net/watcher.hpp"

namespace tavro::net {

Watcher::Waiter MakeChangeWaiter();

}  // namespace tavro::net
