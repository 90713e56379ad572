/*
 * Wraps an ldns packet in a value type, so callers parse, build, read and pack DNS messages
 * without handling ldns memory. Parse, Query and ReplyTo produce a Message; the readers copy its
 * records out as plain text and numbers, and Pack turns it back into wire bytes. Names are read
 * without their final dot and get it back through Fqdn before ldns parses them. WireId and
 * SetWireId work on packed bytes directly, with no parsing.
 */
#include "dns/message.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <ldns/ldns.h>

namespace tavro::dns {
namespace {

// ldns returns its text from malloc, so it must go back through free and not delete.
struct FreeText {
    void operator()(char* s) const { std::free(s); }
};

// A null field and a failed conversion both come back as empty text.
std::string RdfText(const ldns_rdf* rdf) {
    if (rdf == nullptr) return {};
    std::unique_ptr<char, FreeText> s(ldns_rdf2str(rdf));
    return s ? std::string(s.get()) : std::string();
}

// The string is built before the temporary that StripDot's view points into is destroyed. The root
// name "." becomes empty text, which Fqdn turns back into ".".
std::string NameText(const ldns_rdf* rdf) { return std::string(StripDot(RdfText(rdf))); }

// The list still belongs to the packet: callers must not free it or keep it beyond the packet's
// life.
ldns_rr_list* SectionList(ldns_pkt* p, Section s) {
    switch (s) {
        case Section::kAnswer: return ldns_pkt_answer(p);
        case Section::kAuthority: return ldns_pkt_authority(p);
        case Section::kAdditional: return ldns_pkt_additional(p);
    }
    return nullptr;
}

// Each case checks the field count before reading, so a record with too few fields keeps its
// owner, type, class and TTL but has empty data. The same holds for types not listed here.
Record ToRecord(const ldns_rr* rr) {
    Record r;
    r.owner = NameText(ldns_rr_owner(rr));
    r.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
    r.klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
    r.ttl = ldns_rr_ttl(rr);
    switch (r.type) {
        case kTypeA:
        case kTypeAAAA:
            if (ldns_rr_rd_count(rr) >= 1) r.data = RdfText(ldns_rr_rdf(rr, 0));
            break;
        case kTypeCNAME:
        case kTypeDNAME:
        case kTypeNS:
        case kTypePTR:
            if (ldns_rr_rd_count(rr) >= 1) r.data = NameText(ldns_rr_rdf(rr, 0));
            break;
        case kTypeMX:
            // MX fields are the preference, then the exchange name.
            if (ldns_rr_rd_count(rr) >= 2) {
                r.preference = ldns_rdf2native_int16(ldns_rr_rdf(rr, 0));
                r.data = NameText(ldns_rr_rdf(rr, 1));
            }
            break;
        case kTypeSRV:
            // SRV fields are priority, weight, port and target, so the name is at index 3.
            if (ldns_rr_rd_count(rr) >= 4) r.data = NameText(ldns_rr_rdf(rr, 3));
            break;
        default: break;
    }
    return r;
}

Error LdnsError(std::string_view what, ldns_status st) {
    return Error(fmt::format("{}: {}", what, ldns_get_errorstr_by_id(st)));
}

}  // namespace

// Sole owner of one ldns packet. Copying is deleted because two owners would free the same packet
// twice; Message copies by cloning instead.
struct Message::Packet {
    ldns_pkt* pkt = nullptr;
    explicit Packet(ldns_pkt* p) : pkt(p) {}
    ~Packet() {
        if (pkt != nullptr) ldns_pkt_free(pkt);
    }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
};

Message::Message() : p_(std::make_unique<Packet>(ldns_pkt_new())) {}
Message::~Message() = default;
// Moving leaves the source without a Packet, so it may only be assigned to or destroyed
// afterwards: the accessors dereference p_ unchecked.
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
// The clone is deep, so later changes to the id, flags or records of one message do not show in
// the other.
Message::Message(const Message& o) : p_(std::make_unique<Packet>(ldns_pkt_clone(o.p_->pkt))) {}
Message& Message::operator=(const Message& o) {
    if (this != &o) p_ = std::make_unique<Packet>(ldns_pkt_clone(o.p_->pkt));
    return *this;
}

Result<Message> Message::Parse(std::span<const std::uint8_t> wire) {
    // Both size limits are checked before ldns sees the bytes.
    if (wire.size() < kHeaderSize) return fail("DNS message shorter than its header");
    if (wire.size() > kMaxMessage) return fail("DNS message too long");
    ldns_pkt* pkt = nullptr;
    ldns_status st = ldns_wire2pkt(&pkt, wire.data(), wire.size());
    if (st != LDNS_STATUS_OK) {
        if (pkt != nullptr) ldns_pkt_free(pkt);
        return std::unexpected(LdnsError("malformed DNS message", st));
    }
    Message m;
    // The empty packet made by the default constructor is released here, and the parsed one takes
    // its place.
    m.p_ = std::make_unique<Packet>(pkt);
    return m;
}

Result<Message> Message::Query(std::string_view name, std::uint16_t type, std::uint16_t id) {
    std::string fqdn = Fqdn(name);
    ldns_rdf* owner = nullptr;
    if (ldns_str2rdf_dname(&owner, fqdn.c_str()) != LDNS_STATUS_OK || owner == nullptr) {
        return failf("invalid DNS name: {}", name);
    }
    // The packet takes over owner without copying it, so it is not freed here. LDNS_RD asks for
    // recursion, a flag that ReplyTo later copies into replies.
    ldns_pkt* pkt =
        ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
    if (pkt == nullptr) return fail("cannot build DNS query");
    ldns_pkt_set_id(pkt, id);
    Message m;
    m.p_ = std::make_unique<Packet>(pkt);
    return m;
}

// Starts a reply that carries the query's id, opcode and first question, by which a client matches
// it. The code is NOERROR and the answer section empty until the caller calls SetRcode or
// AddAnswer; the query itself is left unchanged.
Message Message::ReplyTo(const Message& query) {
    Message m;
    ldns_pkt* q = query.p_->pkt;
    ldns_pkt* r = m.p_->pkt;
    ldns_pkt_set_id(r, ldns_pkt_id(q));
    ldns_pkt_set_qr(r, true);
    ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(q));
    // RD and CD are copied for standard queries only; with other opcodes they keep the new
    // packet's defaults.
    if (ldns_pkt_get_opcode(q) == LDNS_PACKET_QUERY) {
        ldns_pkt_set_rd(r, ldns_pkt_rd(q));
        ldns_pkt_set_cd(r, ldns_pkt_cd(q));
    }
    ldns_pkt_set_aa(r, true);
    ldns_pkt_set_rcode(r, LDNS_RCODE_NOERROR);
    ldns_rr_list* qs = ldns_pkt_question(q);
    if (qs != nullptr && ldns_rr_list_rr_count(qs) > 0) {
        // The record is cloned because each packet frees its own records; pushing the original
        // would have it freed twice.
        ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(qs, 0)));
    }
    return m;
}

Result<Bytes> Message::Pack() const {
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    ldns_status st = ldns_pkt2wire(&out, p_->pkt, &size);
    if (st != LDNS_STATUS_OK) {
        std::free(out);
        return std::unexpected(LdnsError("pack DNS message", st));
    }
    // ldns allocates the buffer with malloc, so the bytes are copied into Bytes and the buffer is
    // freed by hand on both paths.
    Bytes b(out, out + size);
    std::free(out);
    if (b.size() > kMaxMessage) return fail("DNS message too long");
    return b;
}

std::uint16_t Message::Id() const { return ldns_pkt_id(p_->pkt); }
void Message::SetId(std::uint16_t id) { ldns_pkt_set_id(p_->pkt, id); }
bool Message::IsResponse() const { return ldns_pkt_qr(p_->pkt); }
bool Message::Truncated() const { return ldns_pkt_tc(p_->pkt); }
std::uint8_t Message::Opcode() const { return static_cast<std::uint8_t>(ldns_pkt_get_opcode(p_->pkt)); }
std::uint8_t Message::Rcode() const { return ldns_pkt_get_rcode(p_->pkt); }
void Message::SetRcode(std::uint8_t rcode) { ldns_pkt_set_rcode(p_->pkt, rcode); }
void Message::SetRecursionAvailable(bool on) { ldns_pkt_set_ra(p_->pkt, on); }

std::size_t Message::QuestionCount() const {
    ldns_rr_list* qs = ldns_pkt_question(p_->pkt);
    return qs == nullptr ? 0 : ldns_rr_list_rr_count(qs);
}

std::optional<Question> Message::FirstQuestion() const {
    ldns_rr_list* qs = ldns_pkt_question(p_->pkt);
    if (qs == nullptr || ldns_rr_list_rr_count(qs) == 0) return std::nullopt;
    const ldns_rr* rr = ldns_rr_list_rr(qs, 0);
    return Question{NameText(ldns_rr_owner(rr)), static_cast<std::uint16_t>(ldns_rr_get_type(rr)),
                    static_cast<std::uint16_t>(ldns_rr_get_class(rr))};
}

std::vector<Record> Message::Records(Section s) const {
    std::vector<Record> out;
    ldns_rr_list* list = SectionList(p_->pkt, s);
    if (list == nullptr) return out;
    std::size_t n = ldns_rr_list_rr_count(list);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(ToRecord(ldns_rr_list_rr(list, i)));
    return out;
}

// Gives the smallest TTL over the three record sections, with the OPT field counted as one more
// TTL. The result is empty when there are neither records nor EDNS.
std::optional<std::uint32_t> Message::MinTtl() const {
    std::optional<std::uint32_t> min;
    auto take = [&](std::uint32_t ttl) { min = min ? std::min(*min, ttl) : ttl; };
    for (Section s : {Section::kAnswer, Section::kAuthority, Section::kAdditional}) {
        ldns_rr_list* list = SectionList(p_->pkt, s);
        if (list == nullptr) continue;
        for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) take(ldns_rr_ttl(ldns_rr_list_rr(list, i)));
    }
    // ldns lifts the OPT pseudo-record out of the additional section; its TTL field is the
    // extended rcode, the version and the flags.
    if (ldns_pkt_edns(p_->pkt)) {
        const ldns_pkt* p = p_->pkt;
        // Extended rcode 0, version 0 and flags 0x8000 give 32768; with all three at 0 the value
        // is 0, and so is the minimum.
        take((std::uint32_t{ldns_pkt_edns_extended_rcode(p)} << 24) |
             (std::uint32_t{ldns_pkt_edns_version(p)} << 16) | ldns_pkt_edns_z(p));
    }
    return min;
}

// Appends one IN record to the answer section. An unsupported type, a bad owner name or bad data
// returns an error before the packet is touched, so a failed call leaves the message as it was.
Result<void> Message::AddAnswer(std::string_view owner, std::uint16_t type, std::uint32_t ttl,
                                std::string_view data) {
    ldns_rdf_type rdfType;
    std::string text(data);
    switch (type) {
        case kTypeA: rdfType = LDNS_RDF_TYPE_A; break;
        case kTypeAAAA: rdfType = LDNS_RDF_TYPE_AAAA; break;
        case kTypePTR:
        case kTypeCNAME:
            rdfType = LDNS_RDF_TYPE_DNAME;
            // The target is a name like the owner, so it gets its final dot before ldns reads it.
            text = Fqdn(data);
            break;
        default: return failf("cannot add a record of type {}", TypeName(type));
    }
    std::string ownerFqdn = Fqdn(owner);
    ldns_rdf* ownerRdf = nullptr;
    if (ldns_str2rdf_dname(&ownerRdf, ownerFqdn.c_str()) != LDNS_STATUS_OK || ownerRdf == nullptr) {
        return failf("invalid DNS name: {}", owner);
    }
    ldns_rdf* rdata = ldns_rdf_new_frm_str(rdfType, text.c_str());
    if (rdata == nullptr) {
        // No record holds the owner name yet, so it has to be freed here.
        ldns_rdf_deep_free(ownerRdf);
        return failf("invalid {} record data: {}", TypeName(type), data);
    }
    ldns_rr* rr = ldns_rr_new();
    // From here ownership moves along: the record takes the owner and the data, and the packet
    // takes the record, so nothing is freed at the end.
    ldns_rr_set_owner(rr, ownerRdf);
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, ttl);
    ldns_rr_push_rdf(rr, rdata);
    ldns_pkt_push_rr(p_->pkt, LDNS_SECTION_ANSWER, rr);
    return {};
}

// The caller must pass at least two bytes, as the length is not checked. The id is big-endian:
// bytes 0x12 0x34 give 0x1234.
std::uint16_t WireId(std::span<const std::uint8_t> wire) {
    return static_cast<std::uint16_t>((wire[0] << 8) | wire[1]);
}

// Rewrites the id in place, leaving the rest of the packed message as it is; it needs the same two
// bytes as WireId.
void SetWireId(std::span<std::uint8_t> wire, std::uint16_t id) {
    wire[0] = static_cast<std::uint8_t>(id >> 8);
    wire[1] = static_cast<std::uint8_t>(id & 0xff);
}

std::string TypeName(std::uint16_t type) {
    const ldns_rr_descriptor* d = ldns_rr_descript(type);
    // Type 0 and types ldns has no name for fall through to the numeric form, such as TYPE0.
    if (d != nullptr && d->_name != nullptr && type != 0) return d->_name;
    return fmt::format("TYPE{}", type);
}

std::string Fqdn(std::string_view name) {
    if (name.empty()) return ".";
    if (name.back() == '.') return std::string(name);
    return std::string(name) + ".";
}

// Removes one dot at most and returns a view into the argument, so the text behind it must outlive
// the result.
std::string_view StripDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

}  // namespace tavro::dns
