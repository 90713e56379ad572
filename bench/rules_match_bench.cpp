// Rule matching at realistic size: ~100 000 generated domain patterns in four sections, 10 000
// networks in two, and learned entries, asked 1 000 000 mixed names and addresses. A naive
// matcher (every pattern compared in list order) runs beside it on the same data, so the ratio
// holds on a busy machine.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "rules/rule_set.hpp"

namespace tavro::rules {
namespace {

constexpr int kDomainPatterns = 100'000;
constexpr int kNetworks = 10'000;
constexpr int kQueries = 1'000'000;

std::string label(std::mt19937& rng) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    int n = 3 + int(rng() % 8);
    for (int i = 0; i < n; ++i) s += kLetters[rng() % 36];
    return s;
}

const char* tld(std::mt19937& rng) {
    static constexpr const char* kTlds[] = {"com", "net", "org", "cn", "io", "co.uk", "com.cn", "de", "jp", "app"};
    return kTlds[rng() % std::size(kTlds)];
}

std::string ipv4(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

struct Fixture {
    std::string text;
    std::vector<std::string> domains;  // pattern texts as written (".x" suffix or exact)
    std::vector<std::pair<std::uint32_t, unsigned>> nets;
    // Query texts back to back in one buffer, as a resolver hands over a name it has just
    // decoded, so the loop measures the match and not the heap layout of 1 200 000 strings.
    std::string queryText;
    std::vector<std::string_view> queries;
    std::vector<std::string_view> fiveLabel;
    std::unique_ptr<RuleSet> set;
    std::size_t domainBytes = 0, networkBytes = 0;

    Fixture() {
        std::mt19937 rng(2024);
        static constexpr const char* kDomainSections[] = {
            "[name=reject, rule=DOMAIN, target=REJECT]", "[name=proxy, rule=DOMAIN, target=PROXY]",
            "[name=direct, rule=DOMAIN, target=DIRECT]", "[name=gfw, rule=DOMAIN, target=PROXY]"};
        for (int s = 0; s < 4; ++s) {
            text += kDomainSections[s];
            text += '\n';
            for (int i = 0; i < kDomainPatterns / 4; ++i) {
                std::string d = label(rng) + "." + tld(rng);
                if (rng() % 3 == 0) d = label(rng) + "." + d;
                std::string p = (rng() % 2 ? "." : "") + d;
                domains.push_back(p);
                text += p + '\n';
            }
            text += '\n';
        }
        for (int s = 0; s < 2; ++s) {
            text += s == 0 ? "[name=cncidr, rule=IP-CIDR, target=DIRECT]\n" : "[name=telegram, rule=IP-CIDR, target=PROXY]\n";
            for (int i = 0; i < kNetworks / 2; ++i) {
                unsigned bits = 12 + rng() % 13;
                std::uint32_t host = ~0u >> bits;
                std::uint32_t base = std::uint32_t(rng()) & ~host;
                nets.emplace_back(base, bits);
                text += ipv4(base) + "/" + std::to_string(bits) + "\n";
            }
        }
        set = NewRuleSet(text, RuleConfig{"cn_whitelist", "轻量", "", Target::Proxy});
        // Patterns only: what the sections hold, before the learned entries added below.
        for (const auto& r : set->Rules()) {
            if (r->Type() == kTypeIpCidr) networkBytes += r->MemoryBytes();
        }
        domainBytes = set->MemoryBytes() - networkBytes;
        std::vector<std::string> learnedNames, learnedIps;
        for (int i = 0; i < 10'000; ++i) {
            learnedNames.push_back(label(rng) + "." + label(rng) + "." + tld(rng));
            learnedIps.push_back(ipv4(std::uint32_t(rng())));
        }
        set->AddProxyDomain(learnedNames);
        set->AddProxyIP(learnedIps);

        // 70 % names of five labels (half under a pattern), 30 % addresses.
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length in queryText
        std::size_t fiveLabelCount = 0;
        for (int i = 0; i < kQueries; ++i) {
            if (i % 10 < 7) {
                std::string base;
                const std::string& p = domains[rng() % domains.size()];
                if (rng() % 2) {
                    base = p.front() == '.' ? p.substr(1) : p;
                } else {
                    base = label(rng) + "." + tld(rng);
                }
                std::string q = base;
                while (std::count(q.begin(), q.end(), '.') < 4) q = label(rng) + "." + q;
                spans.emplace_back(queryText.size(), q.size());
                queryText += q;
                // Every query of the five-label run is also in the mixed run; marked by a flag.
                if (fiveLabelCount < 200'000) {
                    ++fiveLabelCount;
                    spans.back().second |= std::size_t(1) << 40;
                }
            } else {
                std::string a = ipv4(std::uint32_t(rng()));
                spans.emplace_back(queryText.size(), a.size());
                queryText += a;
            }
        }
        constexpr std::size_t kFive = std::size_t(1) << 40;
        queries.reserve(spans.size());
        fiveLabel.reserve(fiveLabelCount);
        for (auto [offset, len] : spans) {
            std::string_view q(queryText.data() + offset, len & (kFive - 1));
            queries.push_back(q);
            if (len & kFive) fiveLabel.push_back(q);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The straightforward matcher the indexed one replaces: every pattern of every section, in
// order, for every query.
struct LinearMatcher {
    struct DomainPattern {
        std::string text;
        bool suffix;
        Target target;
    };
    struct Net {
        std::uint32_t base, mask;
        Target target;
    };
    std::vector<DomainPattern> domains;
    std::vector<Net> nets;

    explicit LinearMatcher(const Fixture& f) {
        static constexpr Target kDomainTargets[] = {Target::Reject, Target::Proxy, Target::Direct, Target::Proxy};
        for (std::size_t i = 0; i < f.domains.size(); ++i) {
            const auto& p = f.domains[i];
            Target t = kDomainTargets[i / (kDomainPatterns / 4)];
            if (p.front() == '.') domains.push_back({p.substr(1), true, t});
            else domains.push_back({p, false, t});
        }
        for (std::size_t i = 0; i < f.nets.size(); ++i) {
            std::uint32_t mask = ~(~0u >> f.nets[i].second);
            nets.push_back({f.nets[i].first, mask, i < f.nets.size() / 2 ? Target::Direct : Target::Proxy});
        }
    }

    Target Match(std::string_view q) const {
        auto ip = ParseIp(q);
        if (ip) {
            if (ip->v6) return Target::Proxy;
            for (const auto& n : nets) {
                if ((ip->V4() & n.mask) == n.base) return n.target;
            }
            return Target::Proxy;
        }
        for (const auto& d : domains) {
            if (q == d.text) return d.target;
            if (d.suffix && q.size() > d.text.size() && q.ends_with(d.text) &&
                q[q.size() - d.text.size() - 1] == '.') {
                return d.target;
            }
        }
        return Target::Proxy;
    }
};

void reportMemory(benchmark::State& state, const Fixture& f) {
    if (state.thread_index() != 0) return;  // counters are summed over threads
    state.counters["bytes_per_domain_pattern"] = double(f.domainBytes) / double(f.domains.size());
    state.counters["bytes_per_network"] = double(f.networkBytes) / double(f.nets.size());
    state.counters["set_bytes"] = double(f.set->MemoryBytes());
}

void BM_RuleSetMatchMixed(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = state.thread_index() * 7919;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.set->Match(f.queries[i]));
        if (++i == f.queries.size()) i = 0;
    }
    state.counters["matches_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    reportMemory(state, f);
}
BENCHMARK(BM_RuleSetMatchMixed)->Threads(1)->Threads(2)->UseRealTime();

void BM_RuleSetMatchFiveLabelName(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.set->Match(f.fiveLabel[i]));
        if (++i == f.fiveLabel.size()) i = 0;
    }
    state.counters["matches_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RuleSetMatchFiveLabelName);

// Preparing the query alone (lower-casing, label boundaries, suffix hashes), the share of a
// five-label match that does not depend on the size of the rules. The argument is how many
// labels from the right are hashed (4: as far as this fixture's patterns reach).
void BM_RuleQueryPrepareFiveLabelName(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        Query q(f.fiveLabel[i], unsigned(state.range(0)));
        benchmark::DoNotOptimize(q.SuffixCount());
        if (++i == f.fiveLabel.size()) i = 0;
    }
}
BENCHMARK(BM_RuleQueryPrepareFiveLabelName)->Arg(0)->Arg(4)->Arg(5);

// The same with each query waiting for the one before: which name comes next depends on the
// longest suffix's hash (through a zero the compiler cannot see), so this measures how long a
// match waits for its hashes rather than how many preparations overlap.
void BM_RuleQueryPrepareFiveLabelNameLatency(benchmark::State& state) {
    Fixture& f = fixture();
    static volatile std::uint64_t zeroSource = 0;
    const std::uint64_t zero = zeroSource;
    std::size_t i = 0;
    for (auto _ : state) {
        Query q(f.fiveLabel[i], 4);
        i += 1 + (q.SuffixBegin()[q.FirstHashed()].hash & zero);
        if (i >= f.fiveLabel.size()) i = 0;
    }
}
BENCHMARK(BM_RuleQueryPrepareFiveLabelNameLatency);

// All 1 000 000 queries in one pass, as the fixture's totals.
void BM_RuleSetMatchMillion(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (const auto& q : f.queries) benchmark::DoNotOptimize(f.set->Match(q));
    }
    state.counters["matches_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(f.queries.size()), benchmark::Counter::kIsRate);
    reportMemory(state, f);
}
BENCHMARK(BM_RuleSetMatchMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LinearMatchMixed(benchmark::State& state) {
    Fixture& f = fixture();
    static LinearMatcher linear(f);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(linear.Match(f.queries[i]));
        if (++i == f.queries.size()) i = 0;
    }
    state.counters["matches_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinearMatchMixed);

void BM_RuleSetParse(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(NewRuleSet(f.text, std::nullopt));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f.text.size()));
}
BENCHMARK(BM_RuleSetParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::rules
