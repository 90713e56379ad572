/*
 * Composes replies from the query alone, each starting from Message::ReplyTo. PtrAddress finds the
 * address text and LocalPtrAnswer turns it into a host name. A query with no question or no such
 * address still gets a reply, without records.
 */
#include "dns/local_answers.hpp"

#include <algorithm>
#include <regex>

#include <boost/algorithm/string/predicate.hpp>

namespace tavro::dns {

namespace {
constexpr std::uint32_t kPtrTtl = 600;
}

std::optional<std::string> PtrAddress(std::string_view name) {
    static const std::regex kDotted(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.?)",
                                    std::regex::icase | std::regex::optimize);
    // The nibbles of an IPv6 reverse name can spell four dotted digits too; they are no IPv4
    // address.
    if (boost::algorithm::iends_with(StripDot(name), "ip6.arpa")) return std::nullopt;
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(name.begin(), name.end(), m, kDotted)) return std::nullopt;
    return m.str(4) + "." + m.str(3) + "." + m.str(2) + "." + m.str(1);
}

Result<Bytes> LocalPtrAnswer(const Message& query) {
    Message reply = Message::ReplyTo(query);
    if (auto q = query.FirstQuestion()) {
        if (auto addr = PtrAddress(q->name)) {
            std::string host = *addr;
            // Dashes keep the whole address within a single label of the host name.
            std::ranges::replace(host, '.', '-');
            if (auto r = reply.AddAnswer(Fqdn(q->name), kTypePTR, kPtrTtl, "host-" + host + ".local.");
                !r)
                return std::unexpected(r.error());
        }
    }
    return reply.Pack();
}

Result<Bytes> NxDomainAnswer(const Message& query) {
    Message reply = Message::ReplyTo(query);
    // ReplyTo has set NOERROR, so the code is replaced after it and before packing.
    reply.SetRcode(kRcodeNXDomain);
    return reply.Pack();
}

}  // namespace tavro::dns
