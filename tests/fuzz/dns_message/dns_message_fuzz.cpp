// libFuzzer entry for the bytes the virtual resolver reads from clients and upstreams: whatever
// parses can be read field by field, summarised, mined for learning, answered locally and
// packed again, and what is packed parses again with the same question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/answer_facts.hpp"
#include "dns/local_answers.hpp"
#include "dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::dns;
    std::span<const std::uint8_t> in(data, size);
    const auto ttl = ResponseTtl(in);
    if (ttl == 0 || ttl > 3600) std::abort();
    auto m = Message::Parse(in);
    if (!m) return 0;
    if (size < kHeaderSize || WireId(in) != m->Id()) std::abort();
    (void)AnswerSummary(*m);
    auto facts = LearnableOf(*m);
    for (const auto& d : facts.domains) {
        if (d.empty() || d.back() == '.') std::abort();
    }
    for (auto s : {Section::kAnswer, Section::kAuthority, Section::kAdditional}) (void)m->Records(s);
    auto q = m->FirstQuestion();
    if (q) {
        (void)PtrAddress(q->name);
        if (auto ptr = LocalPtrAnswer(*m)) {
            auto back = Message::Parse(*ptr);
            if (!back || back->Id() != m->Id() || !back->IsResponse()) std::abort();
        }
        if (auto nx = NxDomainAnswer(*m)) {
            auto back = Message::Parse(*nx);
            if (!back || back->Rcode() != kRcodeNXDomain) std::abort();
        }
    }
    if (auto packed = m->Pack()) {
        auto again = Message::Parse(*packed);
        if (!again) std::abort();
        auto q2 = again->FirstQuestion();
        if (q.has_value() != q2.has_value()) std::abort();
        if (q && (q->type != q2->type || Fqdn(q->name) != Fqdn(q2->name))) std::abort();
    }
    return 0;
}
