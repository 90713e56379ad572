#include "rules/rule.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include <arpa/inet.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/log.hpp"
#include "core/strings.hpp"
#include "rules/geoip/geoip.hpp"

namespace tavro::rules {
namespace {

std::string countryFromDatabase(std::string_view ip) {
    return geoip::Country(ip);
}

std::atomic<CountryLookup> g_country{&countryFromDatabase};

}  // namespace

CountryLookup SetCountryLookup(CountryLookup lookup) {
    return g_country.exchange(lookup);
}

void LowerInto(std::string_view text, std::string& out) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out[i] = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
    }
}

// ---- Query ----

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// ASCII upper-case letters of eight bytes to lower case, every other byte as it is.
inline std::uint64_t lowerWord(std::uint64_t w) {
    std::uint64_t low7 = w & ~kHigh;
    std::uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
    std::uint64_t aboveZ = low7 + kOnes * (0x80 - 'Z' - 1);
    return w | (((atLeastA & ~aboveZ & ~w) & kHigh) >> 2);
}

// The top bit of every byte equal to `c`.
inline std::uint64_t bytesEqual(std::uint64_t w, char c) {
    std::uint64_t x = w ^ (kOnes * std::uint64_t(static_cast<unsigned char>(c)));
    std::uint64_t nonZeroLow = (x & ~kHigh) + ~kHigh;
    return ~(nonZeroLow | x | ~kHigh);
}

// Index (0..7, in memory order) of the lowest-addressed flagged byte, which is then cleared.
inline unsigned popByte(std::uint64_t& flags) {
    if constexpr (std::endian::native == std::endian::little) {
        unsigned b = unsigned(std::countr_zero(flags));
        flags &= flags - 1;
        return b >> 3;
    } else {
        unsigned b = unsigned(std::countl_zero(flags));
        flags &= ~(std::uint64_t(1) << (63 - b));
        return b >> 3;
    }
}

}  // namespace

Query::Query(std::string_view text, unsigned maxLabels) {
    if (text.empty()) return;
    const std::size_t n = text.size();
    char* out;
    if (n <= kInlineText) {
        out = buf_.data();
    } else {
        heapText_.assign(n + 8 + kPad, '\0');
        out = heapText_.data();
    }
    std::memset(out + (n & ~std::size_t(7)), 0, 8 + kPad);
    // A word at a time: lower-case, copy, and note where the dots are (label starts go
    // straight into the suffix list while it has room) and whether there is a colon.
    std::size_t i = 0, k = 1;
    std::uint64_t colons = 0;
    // Set once some byte is neither a digit nor a dot: without a colon, no address then.
    unsigned notNumeric = 0;
    inline_[0].start = 0;
    auto word = [&](std::uint64_t w) {
        w = lowerWord(w);
        std::memcpy(out + i, &w, 8);
        colons |= bytesEqual(w, ':');
        std::uint64_t dots = bytesEqual(w, '.');
        while (dots != 0) {
            std::uint32_t start = std::uint32_t(i + popByte(dots) + 1);
            if (k < inline_.size()) inline_[k].start = start;
            ++k;
        }
    };
#if defined(__SSE2__)
    if (n >= 16) {
        // Sixteen bytes at a time; the last block is the one that ends the text, overlapping
        // bytes already written with the same lower-cased values, its flags shifted past them.
        const __m128i dot = _mm_set1_epi8('.'), colon = _mm_set1_epi8(':'),
                      bit5 = _mm_set1_epi8(0x20);
        const __m128i beforeA = _mm_set1_epi8('A' - 1), afterZ = _mm_set1_epi8('Z' + 1);
        const __m128i before0 = _mm_set1_epi8('0' - 1), after9 = _mm_set1_epi8('9' + 1);
        auto block = [&](std::size_t at, unsigned skip) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            // Signed compares: bytes of 0x80 and above are negative and never below 'A'.
            __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
            v = _mm_or_si128(v, _mm_and_si128(upper, bit5));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
            colons |= unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, colon)));
            __m128i isDot = _mm_cmpeq_epi8(v, dot);
            __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, before0), _mm_cmplt_epi8(v, after9));
            notNumeric |= ~unsigned(_mm_movemask_epi8(_mm_or_si128(digit, isDot))) & 0xffffu;
            unsigned dots = unsigned(_mm_movemask_epi8(isDot)) >> skip;
            while (dots != 0) {
                std::uint32_t start =
                    std::uint32_t(at + skip + unsigned(std::countr_zero(dots)) + 1);
                dots &= dots - 1;
                if (k < inline_.size()) inline_[k].start = start;
                ++k;
            }
        };
        for (; i + 16 <= n; i += 16) block(i, 0);
        if (i < n) block(n - 16, unsigned(16 - (n - i)));
        std::memset(out + n, 0, 8 + kPad);
        i = n;
    }
#endif
    for (; i + 8 <= n; i += 8) word(domain_hash::Load8(text.data() + i));
    if (i < n) {
        // The last bytes, shifted down from the word that ends the text (no read past it) or
        // gathered one by one when the text is shorter than a word. The rest stays zero.
        const std::size_t rest = n - i;
        std::uint64_t w = 0;
        if (n >= 8) {
            w = domain_hash::Load8(text.data() + n - 8);
            if constexpr (std::endian::native == std::endian::little) {
                w >>= 8 * (8 - rest);
            } else {
                w <<= 8 * (8 - rest);
            }
        } else {
            for (std::size_t b = 0; b < rest; ++b) {
                std::uint64_t byte = static_cast<unsigned char>(text[i + b]);
                if constexpr (std::endian::native == std::endian::little) {
                    w |= byte << (8 * b);
                } else {
                    w |= byte << (8 * (7 - b));
                }
            }
        }
        word(w);
    }
    text_ = std::string_view(out, n);
    // An address text holds a colon, or only digits and dots (so starts with a digit);
    // anything else is a name without asking the parser.
    if (colons != 0 || (notNumeric == 0 && out[0] >= '0' && out[0] <= '9')) ip_ = ParseIp(text_);
    if (!ip_) hashName(out, k, maxLabels);
}

void Query::hashName(const char* out, std::size_t count, unsigned maxLabels) {
    const std::size_t n = text_.size();
    count_ = count;
    Suffix* s = inline_.data();
    if (count > inline_.size()) {
        // More labels than the inline list holds: collect the starts again into the heap list.
        suffixes_.resize(count);
        s = suffixes_.data();
        s[0].start = 0;
        std::size_t k = 1;
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t dots = bytesEqual(domain_hash::Load8(out + i), '.');
            while (dots != 0) s[k++].start = std::uint32_t(i + popByte(dots) + 1);
        }
    }
    // Right to left: each suffix's hash chains its first label onto the next suffix's hash.
    first_ = count - std::min<std::size_t>(count, maxLabels);
    std::uint64_t h = domain_hash::kSeed;
    std::size_t end = n;
    for (std::size_t j = count; j-- > first_;) {
        std::size_t start = s[j].start;
        h = domain_hash::Chain(h, domain_hash::LabelPadded(out + start, end - start));
        s[j].hash = domain_hash::Finish(h);
        end = start - 1;
    }
}

const std::string& Query::IpText() const {
    if (ip_ && ipText_.empty()) ipText_ = ip_->CanonicalText();
    return ipText_;
}

// ---- DomainIndex / DomainRule ----

std::uint32_t Query::CachedHits(const DomainIndex& index) const {
    for (int i = 0; i < 4; ++i) {
        if (hitKeys_[i] == &index) return hitValues_[i];
        if (hitKeys_[i] == nullptr) {
            hitKeys_[i] = &index;
            return hitValues_[i] = index.Hits(*this);
        }
    }
    return index.Hits(*this);
}

namespace {

// Where a text's hash sits in a locked index's summary filter: bits of the hash that neither
// the table index nor its set's own filter takes.
inline std::size_t summaryWord(std::uint64_t hash, std::size_t words) {
    return (hash >> 40) & (words - 1);
}
inline std::uint64_t summaryBits(std::uint64_t hash) {
    return (std::uint64_t(1) << ((hash >> 26) & 63)) | (std::uint64_t(1) << ((hash >> 32) & 63)) |
           (std::uint64_t(1) << ((hash >> 54) & 63));
}

}  // namespace

DomainIndex::DomainIndex(bool locked) : locked_(locked) {
    if (locked_) summary_ = std::make_unique<std::atomic<std::uint64_t>[]>(kSummaryWords);
}

void DomainIndex::Add(std::string_view pattern, unsigned bit) {
    std::unique_lock lock(mu_, std::defer_lock);
    if (locked_) lock.lock();
    std::string_view text = pattern.front() == '.' ? pattern.substr(1) : pattern;
    set_.Insert(text, std::uint64_t(1) << (pattern.front() == '.' ? 32 + bit : bit));
    if (summary_) {
        // Set while the lock is held: a reader that sees these bits then waits for the lock
        // and finds the text.
        std::uint64_t h = DomainHash(text);
        summary_[summaryWord(h, kSummaryWords)].fetch_or(summaryBits(h), std::memory_order_relaxed);
        summaryLabels_.fetch_or(std::uint64_t(1) << std::min(LabelCount(text), 63u),
                                std::memory_order_relaxed);
    }
    count_.store(set_.Size(), std::memory_order_release);
}

std::uint64_t DomainIndex::LabelMask() const {
    return locked_ ? summaryLabels_.load(std::memory_order_relaxed) : set_.LabelCounts();
}

bool DomainIndex::mayHit(const Query& q) const {
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount();
    const std::uint64_t labels = summaryLabels_.load(std::memory_order_relaxed);
    bool any = false;
    for (std::size_t i = q.FirstHashed(); i < n; ++i) {
        if (((labels >> std::min<std::size_t>(n - i, 63)) & 1u) == 0) continue;
        std::uint64_t bits = summaryBits(s[i].hash);
        any |= (summary_[summaryWord(s[i].hash, kSummaryWords)].load(std::memory_order_relaxed) &
                bits) == bits;
    }
    return any;
}

std::uint32_t DomainIndex::hitsLocked(const Query& q) const {
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount();
    const std::string_view text = q.Text();
    // The whole name may be an exact name or equal a suffix; the shorter suffixes only as
    // suffix. Suffix i has n - i labels: lengths the set holds no text of are not looked up.
    auto bitsOf = [](std::size_t i, std::uint64_t payload) {
        return i == 0 ? std::uint32_t(payload) | std::uint32_t(payload >> 32)
                      : std::uint32_t(payload >> 32);
    };
    auto wanted = [&](std::size_t i) {
        return set_.MayHoldLabels(unsigned(std::min<std::size_t>(n - i, 63)));
    };
    std::uint32_t hits = 0;
    if (text.size() > DomainSet::kMaxInlineLen || set_.HasShortOversized()) {
        for (std::size_t i = q.FirstHashed(); i < n; ++i) {
            if (wanted(i)) hits |= bitsOf(i, set_.Find(text.substr(s[i].start), s[i].hash));
        }
        return hits;
    }
    // Most probes miss: the filter reads for all suffixes go out before any is waited on, then
    // only the few survivors are looked up in the table.
    for (std::size_t base = q.FirstHashed(); base < n; base += 64) {
        const std::size_t end = std::min(n, base + 64);
        std::uint64_t candidates = 0;
        for (std::size_t i = base; i < end; ++i) {
            if (wanted(i) && set_.MayContain(s[i].hash)) {
                set_.PrefetchSlot(s[i].hash);
                candidates |= std::uint64_t(1) << (i - base);
            }
        }
        while (candidates != 0) {
            std::size_t i = base + std::size_t(std::countr_zero(candidates));
            candidates &= candidates - 1;
            hits |= bitsOf(i, set_.FindPassed(text.substr(s[i].start), s[i].hash));
        }
    }
    return hits;
}

std::uint32_t DomainIndex::Hits(const Query& q) const {
    if (!q.IsName() || count_.load(std::memory_order_acquire) == 0) return 0;
    if (!locked_) return hitsLocked(q);
    if (!mayHit(q)) return 0;
    std::shared_lock lock(mu_);
    return hitsLocked(q);
}

std::size_t DomainIndex::MemoryBytes() const {
    std::shared_lock lock(mu_, std::defer_lock);
    if (locked_) lock.lock();
    return set_.MemoryBytes() + (summary_ ? kSummaryWords * sizeof(std::uint64_t) : 0);
}

void DomainIndex::Compact() {
    std::unique_lock lock(mu_, std::defer_lock);
    if (locked_) lock.lock();
    set_.Compact();
}

DomainRule::DomainRule(Target target, std::string section)
    : Rule(target, std::move(section)),
      index_(std::make_shared<DomainIndex>(false)),
      bit_(0),
      ownIndex_(true) {}

DomainRule::DomainRule(Target target, std::string section, std::shared_ptr<DomainIndex> index,
                       unsigned bit)
    : Rule(target, std::move(section)), index_(std::move(index)), bit_(bit), ownIndex_(false) {}

Result<void> DomainRule::AddPattern(std::string_view pattern) {
    std::string p;
    LowerInto(TrimSpace(pattern), p);
    if (p.empty()) {
        log::Debug("域名规则: 跳过空模式");
        return fail("空的域名模式");
    }
    if (p.find('.') == std::string::npos) {
        log::Debug("域名规则: 无效的域名模式 {:?}", p);
        return failf("无效的域名模式: {}", p);
    }
    index_->Add(p, bit_);
    count_.fetch_add(1, std::memory_order_relaxed);
    return {};
}

bool DomainRule::Match(const Query& q) const {
    if (!q.IsName()) return false;
    return (q.CachedHits(*index_) >> bit_) & 1u;
}

// ---- IpRule ----

void IpRule::AddIP(std::string_view text) {
    Shard& s = shards_[std::hash<std::string_view>{}(text) % kShards];
    std::unique_lock lock(s.mu);
    if (s.texts.emplace(text).second) count_.fetch_add(1, std::memory_order_release);
}

std::size_t IpRule::Count() const {
    return count_.load(std::memory_order_acquire);
}

void IpRule::Clear() {
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        count_.fetch_sub(s.texts.size(), std::memory_order_release);
        s.texts.clear();
    }
}

bool IpRule::Contains(std::string_view text) const {
    const Shard& s = shards_[std::hash<std::string_view>{}(text) % kShards];
    std::shared_lock lock(s.mu);
    return s.texts.find(text) != s.texts.end();
}

bool IpRule::Match(const Query& q) const {
    if (!q.Ip() || Count() == 0) return false;
    return Contains(q.IpText());
}

// ---- IPCIDRRule ----

Result<void> IPCIDRRule::AddPattern(std::string_view pattern) {
    auto bad = [&] { return failf("invalid CIDR address: {}", pattern); };
    auto slash = pattern.find('/');
    if (slash == std::string_view::npos || slash > 45) return bad();
    std::string_view addrText = pattern.substr(0, slash), lenText = pattern.substr(slash + 1);
    unsigned bits = 0;
    if (lenText.empty() || lenText.size() > 3) return bad();
    auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), bits);
    if (ec != std::errc() || p != lenText.data() + lenText.size()) return bad();
    char buf[64];
    std::memcpy(buf, addrText.data(), addrText.size());
    buf[addrText.size()] = '\0';
    std::uint8_t bytes[16];
    if (addrText.find(':') == std::string_view::npos) {
        if (bits > 32 || inet_pton(AF_INET, buf, bytes) != 1) return bad();
        std::uint32_t v = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                          (std::uint32_t(bytes[2]) << 8) | bytes[3];
        std::uint32_t hostMask = bits == 0 ? ~0u : (bits == 32 ? 0u : (~0u >> bits));
        v4_.Insert(v & ~hostMask, (v & ~hostMask) | hostMask);
        return {};
    }
    if (bits > 128 || inet_pton(AF_INET6, buf, bytes) != 1) return bad();
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (bits >= 96 && std::memcmp(bytes, kMapped, 12) == 0) {
        // Queries see IPv4-mapped addresses as IPv4, so such a network belongs with those.
        std::uint32_t v = (std::uint32_t(bytes[12]) << 24) | (std::uint32_t(bytes[13]) << 16) |
                          (std::uint32_t(bytes[14]) << 8) | bytes[15];
        unsigned b4 = bits - 96;
        std::uint32_t hostMask = b4 == 0 ? ~0u : (b4 == 32 ? 0u : (~0u >> b4));
        v4_.Insert(v & ~hostMask, (v & ~hostMask) | hostMask);
        return {};
    }
    unsigned __int128 v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    unsigned __int128 all = ~(unsigned __int128)0;
    unsigned __int128 hostMask = bits == 0 ? all : (bits == 128 ? 0 : (all >> bits));
    v6_.Insert(v & ~hostMask, (v & ~hostMask) | hostMask);
    return {};
}

bool IPCIDRRule::Match(const Query& q) const {
    const auto& ip = q.Ip();
    if (!ip) return false;
    return ip->v6 ? v6_.Contains(ip->V6()) : v4_.Contains(ip->V4());
}

// ---- GeoIPRule ----

Result<void> GeoIPRule::AddPattern(std::string_view pattern) {
    if (pattern.size() != 2) return failf("无效的国家代码: {}", pattern);
    codes_.emplace_back(pattern);
    return {};
}

bool GeoIPRule::Match(const Query& q) const {
    if (!q.Ip() || codes_.empty()) return false;
    CountryLookup lookup = g_country.load(std::memory_order_acquire);
    if (lookup == nullptr) return false;
    std::string code = lookup(q.IpText());
    if (code.empty()) return false;
    for (const auto& c : codes_) {
        if (c == code) return true;
    }
    return false;
}

}  // namespace tavro::rules
