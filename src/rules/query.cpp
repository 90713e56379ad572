#include "rules/query.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavro::rules {

void LowerInto(std::string_view text, std::string& out) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out[i] = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
    }
}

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

}  // namespace tavro::rules
