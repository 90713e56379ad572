// The shape of the encrypted upstream's answers as its caches keep them: the addresses of an
// answer, the TTL they are kept for, and a response rebuilt from stored addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "dns/message.hpp"

namespace tavro::dns {

// Answers of PROXY names are kept at least an hour and at most a day, whatever the upstream
// says: a lookup through the tunnel is dear, and the disk cache must outlive restarts.
inline constexpr std::uint32_t kProxyMinTtl = 3600;
inline constexpr std::uint32_t kProxyMaxTtl = 86400;
std::uint32_t ClampProxyTtl(std::uint32_t ttl);

// An unpredictable message id, from the TLS library's generator.
std::uint16_t RandomMessageId();

// The address text of every A and AAAA record of the answer section, in order.
std::vector<std::string> AnswerAddresses(const Message& m);
// The smallest TTL of the answer section's records of every type, starting from a day.
std::uint32_t AnswerTtl(const Message& m);

// A response to (name, qtype, IN) with a random id: QR, AA, RD and RA set, NOERROR, and one
// record per address that fits the type (an IPv4 address in an AAAA answer takes its mapped
// IPv6 form; an A answer skips IPv6 addresses). Types other than A and AAAA get no records.
Result<Bytes> buildDNSResponse(std::string_view name, std::uint16_t qtype,
                               const std::vector<std::string>& answers, std::uint32_t ttl);

}  // namespace tavro::dns
