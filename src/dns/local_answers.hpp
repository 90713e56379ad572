// Answers the virtual resolver makes itself, without asking anyone: reverse lookups (there is
// nothing useful to say about the names of captured addresses, but a client must not wait for
// them) and names the user's rules reject.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "dns/message.hpp"

namespace tavro::dns {

// The IPv4 address a reverse name spells, reversed: "4.3.2.1.in-addr.arpa" gives "1.2.3.4".
// The first run of four dotted numbers of up to three digits anywhere in the name is taken;
// names under ip6.arpa have none.
std::optional<std::string> PtrAddress(std::string_view name);

// An authoritative answer to `query`: one PTR record (TTL 600) to "host-1-2-3-4.local." when the
// name spells an IPv4 address, else no record.
Result<Bytes> LocalPtrAnswer(const Message& query);

// An authoritative NXDOMAIN to `query`, with no record.
Result<Bytes> NxDomainAnswer(const Message& query);

}  // namespace tavro::dns
