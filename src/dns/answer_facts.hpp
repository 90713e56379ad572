// What the virtual resolver reads out of an answer it hands back: how long to cache it, what to
// learn into the rules, and the one-line summary of its debug log line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dns/message.hpp"

namespace tavro::dns {

// The cache lifetime of a packed answer: the smallest TTL field over the answer, authority and
// additional sections (the EDNS pseudo-record included), at most 3600; 300 when that is 0 or the
// bytes do not parse.
std::uint32_t ResponseTtl(std::span<const std::uint8_t> wire);
std::uint32_t ResponseTtl(const Message& m);

struct Learnable {
    std::vector<std::string> ips;      // A and AAAA addresses
    std::vector<std::string> domains;  // CNAME, DNAME, NS, SRV, PTR and MX targets, no trailing dot
};
Learnable LearnableOf(const Message& m);

// "A:1.2.3.4,CNAME:x.test" over the answer section; "空响应" when nothing is summarised.
std::string AnswerSummary(const Message& m);

}  // namespace tavro::dns
