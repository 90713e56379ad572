// Differential entry for the rule matcher: a rule set built from the input is asked every query
// of the input, and its answer must equal that of a plain first-match walk written here from the
// documented semantics. The real matcher shares one domain table across sections, hashes names a
// block at a time and skips work by planning; this walk does none of that.
//
// Input, one command per line, words split on spaces:
//   fallback T | domain T p... | cidr T c... | direct-name n | proxy-name n
//   direct-ip a | proxy-ip a | forget-direct-ip a | forget-proxy-ip a | match q
// T is a target word as rule texts write it.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule.hpp"
#include "rules/rule_set.hpp"
#include "rules/target.hpp"

namespace {

using namespace tavro::rules;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// An address as the reference sees it: IPv4-mapped IPv6 is IPv4.
struct Addr {
    bool v6 = false;
    std::array<std::uint8_t, 16> b{};
};

std::optional<Addr> parseAddr(const std::string& text) {
    // inet_pton reads up to the first zero byte; the text is the whole string.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    Addr a;
    if (inet_pton(AF_INET, text.c_str(), a.b.data()) == 1) return a;
    if (text.find(':') == std::string::npos) return std::nullopt;
    if (inet_pton(AF_INET6, text.c_str(), a.b.data()) != 1) return std::nullopt;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.b.data(), kMapped, 12) == 0) {
        std::memmove(a.b.data(), a.b.data() + 12, 4);
        std::fill(a.b.begin() + 4, a.b.end(), 0);
        return a;
    }
    a.v6 = true;
    return a;
}

std::string canonical(const Addr& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.b.data(), buf, sizeof buf);
    return buf;
}

struct Network {
    Addr base;
    unsigned bits;
    bool contains(const Addr& a) const {
        if (a.v6 != base.v6) return false;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned byte = i / 8, bit = 7 - i % 8;
            if (((a.b[byte] >> bit) & 1) != ((base.b[byte] >> bit) & 1)) return false;
        }
        return true;
    }
};

std::optional<Network> parseNetwork(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string addrText(text.substr(0, slash));
    if (addrText.find('\0') != std::string::npos) return std::nullopt;
    const std::string_view len = text.substr(slash + 1);
    if (len.empty() || len.size() > 3 ||
        !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned bits = static_cast<unsigned>(std::stoul(std::string(len)));
    Network n;
    if (addrText.find(':') == std::string::npos) {
        if (bits > 32 || inet_pton(AF_INET, addrText.c_str(), n.base.b.data()) != 1)
            return std::nullopt;
        n.bits = bits;
        return n;
    }
    if (bits > 128 || inet_pton(AF_INET6, addrText.c_str(), n.base.b.data()) != 1)
        return std::nullopt;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (bits >= 96 && std::memcmp(n.base.b.data(), kMapped, 12) == 0) {
        std::memmove(n.base.b.data(), n.base.b.data() + 12, 4);
        std::fill(n.base.b.begin() + 4, n.base.b.end(), 0);
        n.bits = bits - 96;
        return n;
    }
    n.base.v6 = true;
    n.bits = bits;
    return n;
}

// One rule of the reference walk.
struct RefRule {
    enum Kind { Names, Networks, Addresses } kind;
    Target target;
    std::vector<std::string> patterns;  // lower-cased; a leading dot is a suffix
    std::vector<Network> networks;
    std::set<std::string> addresses;  // canonical text

    bool matchName(const std::string& name) const {
        for (const auto& p : patterns) {
            if (p == name) return true;
            if (p.front() == '.') {
                const std::string_view s(p);
                if (name == s.substr(1)) return true;
                if (name.size() > p.size() && name.ends_with(p)) return true;
            }
        }
        return false;
    }
};

bool addPattern(RefRule& r, std::string_view pattern) {
    std::string p = lower(trimSpace(pattern));
    if (p.empty() || p.find('.') == std::string::npos) return false;
    r.patterns.push_back(std::move(p));
    return true;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto sp = line.find(' ');
        if (sp != 0) out.push_back(line.substr(0, sp));
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    return out;
}

[[noreturn]] void disagree(std::string_view query, Target got, Target want) {
    std::fprintf(stderr, "query %.*s: matcher %d, reference %d\n", static_cast<int>(query.size()),
                 query.data(), static_cast<int>(got), static_cast<int>(want));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= input.size();) {
        const auto nl = input.find('\n', start);
        lines.push_back(
            input.substr(start, nl == std::string_view::npos ? input.npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }

    Target fallback = Target::Proxy;
    if (!lines.empty() && lines.front().starts_with("fallback "))
        fallback = ParseTarget(lines.front().substr(9));
    RuleSet set(RuleConfig{
        .Name = "fuzz", .DisplayName = "fuzz", .YamlData = "", .FallbackTarget = fallback});

    // The learned rules come first, in this order; the sections follow.
    std::vector<RefRule> ref(4);
    ref[0] = {RefRule::Addresses, Target::Direct, {}, {}, {}};
    ref[1] = {RefRule::Names, Target::Direct, {}, {}, {}};
    ref[2] = {RefRule::Addresses, Target::Proxy, {}, {}, {}};
    ref[3] = {RefRule::Names, Target::Proxy, {}, {}, {}};

    // Sections are complete before any query, as a set is before it is shared.
    for (auto line : lines) {
        auto w = words(line);
        if (w.size() < 2 || (w[0] != "domain" && w[0] != "cidr")) continue;
        const Target t = ParseTarget(w[1]);
        if (w[0] == "domain") {
            auto rule = set.NewDomainRule(t, "d");
            RefRule r{RefRule::Names, t, {}, {}, {}};
            for (std::size_t i = 2; i < w.size(); ++i) {
                if (rule->AddPattern(w[i]).has_value() != addPattern(r, w[i])) std::abort();
            }
            set.AddRule(std::move(rule));
            ref.push_back(std::move(r));
        } else {
            auto rule = std::make_unique<IPCIDRRule>(t, "c");
            RefRule r{RefRule::Networks, t, {}, {}, {}};
            for (std::size_t i = 2; i < w.size(); ++i) {
                auto n = parseNetwork(w[i]);
                if (rule->AddPattern(w[i]).has_value() != n.has_value()) std::abort();
                if (n) r.networks.push_back(*n);
            }
            set.AddRule(std::move(rule));
            ref.push_back(std::move(r));
        }
    }

    for (auto line : lines) {
        auto w = words(line);
        if (w.size() < 2) continue;
        const std::string arg(w[1]);
        if (w[0] == "direct-name") {
            set.AddDirectDomain({arg});
            addPattern(ref[1], arg);
        } else if (w[0] == "proxy-name") {
            set.AddProxyDomain({arg});
            addPattern(ref[3], arg);
        } else if (w[0] == "direct-ip" || w[0] == "proxy-ip" || w[0] == "forget-direct-ip" ||
                   w[0] == "forget-proxy-ip") {
            // Addresses are learned in their canonical text, as the resolver side writes them.
            auto a = parseAddr(arg);
            if (!a) continue;
            const std::string text = canonical(*a);
            if (w[0] == "direct-ip") set.AddDirectIP({text}), ref[0].addresses.insert(text);
            if (w[0] == "proxy-ip") set.AddProxyIP({text}), ref[2].addresses.insert(text);
            if (w[0] == "forget-direct-ip")
                set.ForgetDirectIP({text}), ref[0].addresses.erase(text);
            if (w[0] == "forget-proxy-ip") set.ForgetProxyIP({text}), ref[2].addresses.erase(text);
        } else if (w[0] == "match") {
            const std::string_view query = line.substr(6);
            const std::string text = lower(query);
            Target want = fallback;
            if (!text.empty()) {
                const auto addr = parseAddr(text);
                for (const auto& r : ref) {
                    bool hit = false;
                    if (addr && r.kind == RefRule::Addresses)
                        hit = r.addresses.contains(canonical(*addr));
                    if (addr && r.kind == RefRule::Networks)
                        hit = std::any_of(r.networks.begin(), r.networks.end(),
                                          [&](const Network& n) { return n.contains(*addr); });
                    if (!addr && r.kind == RefRule::Names) hit = r.matchName(text);
                    if (hit) {
                        want = r.target;
                        break;
                    }
                }
            }
            const Target got = set.Match(query);
            if (got != want) disagree(query, got, want);
        }
    }
    return 0;
}
