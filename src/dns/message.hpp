// DNS messages (RFC 1035) as the resolver side reads and writes them, over ldns. Every byte here
// comes from an application or an upstream the service does not control, so parsing never trusts
// a count, a length or a compression pointer: ldns checks them and a failure is an Error, never a
// crash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavro::dns {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeDNAME = 39;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;

// The largest message either transport can carry (the TCP length prefix is 16 bits).
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kHeaderSize = 12;

struct Question {
    std::string name;  // as asked, without the trailing dot ("" for the root)
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIN;
};

struct Record {
    std::string owner;  // without the trailing dot
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIN;
    std::uint32_t ttl = 0;
    // A/AAAA: the address text. CNAME, DNAME, NS, PTR, MX, SRV: the target name without its
    // trailing dot. Other types: empty.
    std::string data;
    std::uint16_t preference = 0;  // MX only
};

enum class Section { kAnswer, kAuthority, kAdditional };

class Message {
  public:
    Message();  // an empty query: id 0, no flags, no records
    ~Message();
    Message(Message&&) noexcept;
    Message& operator=(Message&&) noexcept;
    Message(const Message&);
    Message& operator=(const Message&);

    // Refuses anything shorter than a header, longer than kMaxMessage, or malformed.
    static Result<Message> Parse(std::span<const std::uint8_t> wire);
    // A recursion-desired query for one name (fully qualified here when it is not) and type.
    static Result<Message> Query(std::string_view name, std::uint16_t type, std::uint16_t id);
    // The skeleton of an answer to `query`: same id and opcode, QR and AA set, RD and CD copied
    // for a standard query, rcode NOERROR, the first question copied.
    static Message ReplyTo(const Message& query);

    Result<Bytes> Pack() const;

    std::uint16_t Id() const;
    void SetId(std::uint16_t id);
    bool IsResponse() const;
    bool Truncated() const;
    std::uint8_t Opcode() const;
    std::uint8_t Rcode() const;
    void SetRcode(std::uint8_t rcode);
    void SetRecursionAvailable(bool on);

    std::optional<Question> FirstQuestion() const;
    std::size_t QuestionCount() const;
    std::vector<Record> Records(Section s) const;
    std::vector<Record> Answers() const { return Records(Section::kAnswer); }
    // The smallest TTL field over the answer, authority and additional sections, the EDNS
    // pseudo-record included; none when all three are empty.
    std::optional<std::uint32_t> MinTtl() const;

    // Adds one answer record. A and AAAA take the address text, PTR and CNAME a name; other
    // types are refused.
    Result<void> AddAnswer(std::string_view owner, std::uint16_t type, std::uint32_t ttl,
                           std::string_view data);

  private:
    struct Packet;
    std::unique_ptr<Packet> p_;
};

// The message id straight in the wire bytes, so a cached or relayed answer gets its client's id
// without a parse and a repack. Both need at least a header.
std::uint16_t WireId(std::span<const std::uint8_t> wire);
void SetWireId(std::span<std::uint8_t> wire, std::uint16_t id);

// "A", "AAAA", "HTTPS"...; "TYPE<n>" for a type without a mnemonic.
std::string TypeName(std::uint16_t type);

// "example.com." for "example.com" and "example.com."; "." for "".
std::string Fqdn(std::string_view name);
// The name without one trailing dot.
std::string_view StripDot(std::string_view name);

}  // namespace tavro::dns
