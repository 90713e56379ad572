/*
 * Reduces a parsed upstream message to address text and a TTL, and goes the other way by packing a
 * response from stored addresses. The functions share no state. A rebuilt response passes through
 * Message in steps: a query is made, a reply is derived from it, and records are added before
 * packing.
 */
#include "dns/dot_response.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

namespace tavro::dns {

namespace asio = boost::asio;

std::uint32_t ClampProxyTtl(std::uint32_t ttl) {
    return std::clamp(ttl, kProxyMinTtl, kProxyMaxTtl);
}

std::uint16_t RandomMessageId() {
    std::uint16_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    return id;
}

std::vector<std::string> AnswerAddresses(const Message& m) {
    std::vector<std::string> out;
    for (const auto& r : m.Answers()) {
        if (r.type == kTypeA || r.type == kTypeAAAA) out.push_back(r.data);
    }
    return out;
}

std::uint32_t AnswerTtl(const Message& m) {
    std::uint32_t ttl = kProxyMaxTtl;
    // With a CNAME at 60 and an A at 300 this gives 60, which ClampProxyTtl would raise to 3600;
    // an answer section without records leaves 86400.
    for (const auto& r : m.Answers()) ttl = std::min(ttl, r.ttl);
    return ttl;
}

Result<Bytes> buildDNSResponse(std::string_view name, std::uint16_t qtype,
                               const std::vector<std::string>& answers, std::uint32_t ttl) {
    auto query = Message::Query(name, qtype, RandomMessageId());
    if (!query) return std::unexpected(query.error());
    Message m = Message::ReplyTo(*query);
    m.SetRecursionAvailable(true);
    const std::string owner = Fqdn(name);
    for (const auto& text : answers) {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(text, ec);
        // An unreadable text costs only its own record; if none fits, the response still packs, as
        // NOERROR without answers.
        if (ec) continue;
        if (qtype == kTypeA && addr.is_v4()) {
            if (auto r = m.AddAnswer(owner, kTypeA, ttl, addr.to_string()); !r)
                return std::unexpected(r.error());
        } else if (qtype == kTypeAAAA) {
            auto v6 = addr.is_v6() ? addr.to_v6()
                                   : asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
            if (auto r = m.AddAnswer(owner, kTypeAAAA, ttl, v6.to_string()); !r)
                return std::unexpected(r.error());
        }
    }
    return m.Pack();
}

}  // namespace tavro::dns
