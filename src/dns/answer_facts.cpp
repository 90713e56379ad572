/*
 * Derives three things from a DNS message: a cache lifetime, the names and addresses it points to,
 * and a short text for logs. The last two walk the answer section and skip record types they do
 * not handle.
 */
#include "dns/answer_facts.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::dns {

namespace {
constexpr std::uint32_t kTtlCeiling = 3600;
constexpr std::uint32_t kTtlWhenUnknown = 300;
}  // namespace

std::uint32_t ResponseTtl(const Message& m) {
    // A smallest TTL of 7200 gives 3600 and 120 stays 120. A message without a TTL gets the full
    // 3600, unlike bytes that fail to parse, which get 300.
    std::uint32_t ttl = std::min(m.MinTtl().value_or(kTtlCeiling), kTtlCeiling);
    return ttl == 0 ? kTtlWhenUnknown : ttl;
}

std::uint32_t ResponseTtl(std::span<const std::uint8_t> wire) {
    auto m = Message::Parse(wire);
    return m ? ResponseTtl(*m) : kTtlWhenUnknown;
}

Learnable LearnableOf(const Message& m) {
    Learnable out;
    for (const auto& r : m.Answers()) {
        switch (r.type) {
            case kTypeA:
            case kTypeAAAA:
                if (!r.data.empty()) out.ips.push_back(r.data);
                break;
            case kTypeCNAME:
            case kTypeDNAME:
            case kTypeNS:
            case kTypeSRV:
            case kTypePTR:
            case kTypeMX:
                // A target left empty by StripDot is dropped; duplicates are kept, in answer
                // order.
                if (auto d = StripDot(r.data); !d.empty()) out.domains.emplace_back(d);
                break;
            default:
                break;
        }
    }
    return out;
}

std::string AnswerSummary(const Message& m) {
    std::string out;
    auto add = [&](std::string part) {
        if (!out.empty()) out += ',';
        out += part;
    };
    for (const auto& r : m.Answers()) {
        switch (r.type) {
            case kTypeA: add("A:" + r.data); break;
            case kTypeAAAA: add("AAAA:" + r.data); break;
            case kTypeCNAME: add("CNAME:" + std::string(StripDot(r.data))); break;
            case kTypePTR: add("PTR:" + std::string(StripDot(r.data))); break;
            case kTypeMX: add(fmt::format("MX:{} {}", r.preference, StripDot(r.data))); break;
            // NS, SRV and DNAME targets are learned above but not summarised, so an answer holding
            // just these yields the same text as an empty one.
            default: break;
        }
    }
    return out.empty() ? "空响应" : out;
}

}  // namespace tavro::dns
