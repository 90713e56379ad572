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

// What one pass over sixteen bytes of a query learns besides their lower-cased copy.
struct BlockScan {
    unsigned dots;   // bit i: byte i is a dot
    unsigned colon;  // non-zero: some byte is a colon
    unsigned other;  // bit i: byte i is neither a digit nor a dot (so not in an IPv4 text)
};

// Lower-cases the sixteen bytes at `src` into `dst` (ASCII letters only, every other byte as
// it is) and scans them.
inline BlockScan lowerBlock(const char* src, char* dst) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Signed compares: bytes of 0x80 and above are negative and never within 'A'..'Z'.
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    v = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    const __m128i dot = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    return {unsigned(_mm_movemask_epi8(dot)),
            unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')))),
            unsigned(_mm_movemask_epi8(_mm_or_si128(dot, digit))) ^ 0xffffu};
#else
    BlockScan r{0, 0, 0};
    for (unsigned i = 0; i < 16; ++i) {
        char c = src[i];
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
        dst[i] = c;
        r.dots |= unsigned(c == '.') << i;
        r.colon |= unsigned(c == ':');
        r.other |= unsigned(c != '.' && (c < '0' || c > '9')) << i;
    }
    return r;
#endif
}

// Set bits of a word. The portable build has no population-count instruction and the library
// call it would make instead costs more than these few operations.
inline unsigned countBits(std::uint64_t x) {
#if defined(__POPCNT__)
    return unsigned(__builtin_popcountll(x));
#else
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return unsigned((x * 0x0101010101010101ULL) >> 56);
#endif
}

}  // namespace

Query::Query(std::string_view text, unsigned maxLabels) {
    if (text.empty()) return;
    const std::size_t n = text.size();
    char* out;
    if (n <= kInlineText) {
        out = buf_.data();
    } else {
        heapText_.assign(n + kPad, '\0');
        out = heapText_.data();
    }
    // One bit per byte of the text, set where a dot is: the label walk below reads this map
    // instead of the text, so finding a label boundary is one count of trailing zeros. A name
    // of under 64 bytes (any usual one) has a map of one word, kept in a register.
    std::uint64_t shortDots = 0;
    std::uint64_t inlineDots[kInlineText / 64];
    std::vector<std::uint64_t> heapDots;
    std::uint64_t* longDots = nullptr;  // names of 64 bytes or more
    std::size_t words = 0;
    unsigned colon = 0, other = 0;
    if (n < 16) {
        char head[16] = {};
        std::memcpy(head, text.data(), n);
        BlockScan b = lowerBlock(head, out);
        const unsigned valid = (1u << n) - 1;
        shortDots = b.dots & valid;
        colon = b.colon;
        other = b.other & valid;
    } else if (n < 64) {
        // Always four blocks, those past the text moved back onto the one that ends it: names
        // vary in length, and a loop that stopped at the right block would mispredict its exit.
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = std::min<std::size_t>(16 * k, n - 16);
            BlockScan b = lowerBlock(text.data() + at, out + at);
            shortDots |= std::uint64_t(b.dots) << at;
            colon |= b.colon;
            other |= b.other;
        }
    } else {
        words = (n + 63) / 64;
        if (n <= kInlineText) {
            longDots = inlineDots;
        } else {
            heapDots.resize(words);
            longDots = heapDots.data();
        }
        std::fill_n(longDots, words, 0);
        // Sixteen bytes at a time; the last block is the one that ends the text, overlapping
        // bytes already done with the same values, so nothing is read past the text.
        for (std::size_t at = 0;; at += 16) {
            if (at + 16 > n) at = n - 16;
            BlockScan b = lowerBlock(text.data() + at, out + at);
            const std::size_t w = at / 64, bit = at % 64;
            longDots[w] |= std::uint64_t(b.dots) << bit;
            if (bit > 48) longDots[w + 1] |= std::uint64_t(b.dots) >> (64 - bit);
            colon |= b.colon;
            other |= b.other;
            if (at + 16 == n) break;
        }
    }
    // Label hashes read whole words: what follows the text must be readable and is zero.
    std::memset(out + n, 0, kPad);
    text_ = std::string_view(out, n);
    // An address text holds a colon, or only digits and dots (so starts with a digit);
    // anything else is a name without asking the parser.
    if (colon != 0 || (other == 0 && out[0] >= '0' && out[0] <= '9')) {
        ip_ = ParseIp(text_);
        if (ip_) return;
    }

    // Label starts first, lowest dot first: clearing the lowest bit is the only step that
    // waits on the one before, so this loop is short, and the hashing below can load every
    // label at once instead of waiting on the search for each boundary.
    Suffix* s = inline_.data();
    std::size_t k = 1;
    if (n < 64) {
        // At most 63 dots: the starts fit the inline suffixes without counting them first.
        static_assert(std::tuple_size_v<decltype(inline_)> >= 64);
        s[0].start = 0;
        for (std::uint64_t m = shortDots; m != 0; m &= m - 1) {
            s[k++].start = std::uint32_t(std::countr_zero(m) + 1);
        }
    } else {
        for (std::size_t w = 0; w < words; ++w) k += countBits(longDots[w]);
        if (k > inline_.size()) {
            suffixes_.resize(k);
            s = suffixes_.data();
        }
        s[0].start = 0;
        for (std::size_t w = 0, i = 1; w < words; ++w) {
            for (std::uint64_t m = longDots[w]; m != 0; m &= m - 1) {
                s[i++].start = std::uint32_t(w * 64 + unsigned(std::countr_zero(m)) + 1);
            }
        }
    }
    const std::size_t first = k - std::min<std::size_t>(k, maxLabels);
    count_ = k;
    first_ = first;
    // Right to left: each suffix's hash chains its first label onto the next suffix's hash,
    // and the walk stops at the longest suffix any index holds.
    domain_hash::Chain chain;
    std::size_t end = n;
    for (std::size_t j = k; j-- > first;) {
        const std::size_t start = s[j].start;
        chain.Add(domain_hash::LabelPadded(out + start, end - start));
        s[j].hash = domain_hash::Finish(chain.Value());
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

void Query::CacheHits(const DomainIndex& index, std::uint32_t hits) const {
    for (int i = 0; i < 4; ++i) {
        if (hitKeys_[i] == &index || hitKeys_[i] == nullptr) {
            hitKeys_[i] = &index;
            hitValues_[i] = hits;
            return;
        }
    }
}

namespace {

// Whether a label mask (bit n: some text has n labels; 63: 63 or more) holds texts of `labels`
// labels. Suffix i of a name of n labels has n - i of them.
inline bool holdsLabels(std::uint64_t mask, std::size_t labels) {
    return ((mask >> std::min<std::size_t>(labels, 63)) & 1u) != 0;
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
        summary_[summaryWord(h)].fetch_or(summaryBits(h), std::memory_order_relaxed);
        summaryLabels_.fetch_or(std::uint64_t(1) << std::min(LabelCount(text), 63u),
                                std::memory_order_relaxed);
    }
    count_.store(set_.Size(), std::memory_order_release);
}

bool DomainIndex::mayHit(const Query& q) const {
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount();
    const std::uint64_t labels = summaryLabels_.load(std::memory_order_relaxed);
    bool any = false;
    for (std::size_t i = q.FirstHashed(); i < n; ++i) {
        if (!holdsLabels(labels, n - i)) continue;
        any |= summaryPasses(summary_.get(), s[i].hash);
    }
    return any;
}

std::uint32_t DomainIndex::hitsLocked(const Query& q) const {
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount();
    const std::string_view text = q.Text();
    // Lengths the set holds no text of are not looked up.
    const std::uint64_t labels = set_.LabelCounts();
    auto wanted = [&](std::size_t i) { return holdsLabels(labels, n - i); };
    std::uint32_t hits = 0;
    if (text.size() > DomainSet::kMaxInlineLen || set_.HasShortOversized()) {
        for (std::size_t i = q.FirstHashed(); i < n; ++i) {
            if (wanted(i)) hits |= hitBits(i, set_.Find(suffixText(q, i), s[i].hash));
        }
        return hits;
    }
    // Most probes miss: the filter reads for all suffixes go out before any is waited on, then
    // only the few survivors are looked up in the table. Whether a probe passes is a coin toss
    // from one name to the next, so it is gathered as a bit rather than branched on.
    for (std::size_t base = q.FirstHashed(); base < n; base += 64) {
        const std::size_t end = std::min(n, base + 64);
        std::uint64_t candidates = 0;
        for (std::size_t i = base; i < end; ++i) {
            if (wanted(i)) candidates |= std::uint64_t(set_.MayContain(s[i].hash)) << (i - base);
        }
        while (candidates != 0) {
            std::size_t i = base + std::size_t(std::countr_zero(candidates));
            candidates &= candidates - 1;
            hits |= hitBits(i, set_.FindPassed(suffixText(q, i), s[i].hash));
        }
    }
    return hits;
}

DomainIndex::Probe DomainIndex::ProbeFilters(const Query& q) const {
    if (!q.IsName() || count_.load(std::memory_order_acquire) == 0) return {};
    const Query::Suffix* s = q.SuffixBegin();
    const std::size_t n = q.SuffixCount(), first = q.FirstHashed();
    if (n - first > 64 || (!locked_ && set_.HasShortOversized()) ||
        q.Text().size() > DomainSet::kMaxInlineLen) {
        return {0, true};
    }
    // Suffix i has n - i labels: only numbers of labels some text here has are probed. The
    // two kinds of index get a loop each, so neither asks which kind it is per suffix.
    const std::uint64_t labels = LabelMask();
    std::uint64_t candidates = 0;
    if (locked_) {
        for (std::size_t i = first; i < n; ++i) {
            if (!holdsLabels(labels, n - i)) continue;
            const bool pass = summaryPasses(summary_.get(), s[i].hash);
            candidates |= std::uint64_t(pass) << (i - first);
        }
    } else {
        const DomainSet::Prober prober(set_);
        for (std::size_t i = first; i < n; ++i) {
            if (!holdsLabels(labels, n - i)) continue;
            candidates |= std::uint64_t(prober.Pass(s[i].hash)) << (i - first);
        }
    }
    return {candidates, false};
}

std::pair<DomainIndex::Probe, DomainIndex::Probe> DomainIndex::probeApart(const DomainIndex& locked,
                                                                          const DomainIndex& unlocked,
                                                                          const Query& q) {
    return {locked.ProbeFilters(q), unlocked.ProbeFilters(q)};
}

std::uint32_t DomainIndex::resolvePassed(const Query& q, Probe probe) const {
    if (probe.whole) return Hits(q);
    std::shared_lock lock(mu_, std::defer_lock);
    if (locked_) {
        lock.lock();
        // The summary passed these; texts added since, or held beside the table, are found
        // by the full walk.
        if (set_.HasShortOversized()) return hitsLocked(q);
    }
    return lookUpCandidates(q, probe.candidates, locked_);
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
