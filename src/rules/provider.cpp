/*
 * Turns a Clash-style YAML configuration into plain text groups, each a header line, its rules and
 * a blank line. ConvertClashRules parses the configuration, loads the providers in parallel
 * through readProviderRules, then walks the rule lines so that the output keeps their order. A
 * provider's list comes from inline rules or from a cache file, which downloadRuleFile refreshes
 * over HTTP. One mutex per cache file covers the age check, download and reading together, and a
 * single failed provider fails the whole conversion.
 */
#include "rules/provider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "rules/environment.hpp"
#include "rules/http_get.hpp"
#include "rules/target.hpp"

namespace fs = std::filesystem;

namespace tavro::rules {
namespace {

// Atomic because provider threads read it while SetDownloadRetryUnit may change it.
std::atomic<long long> g_retryUnitMs{1000};

std::string upper(std::string s) {
    // Only a to z change, independent of the locale, so the bytes of other UTF-8 characters stay
    // intact.
    for (auto& c : s) c = (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c;
    return s;
}

// Keeps empty fields: "a,,b" gives "a", "" and "b", and an empty text gives one empty field. The
// result therefore has at least one element, which lets ConvertClashRules use parts[0] and back()
// unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// The cache file of a provider: only the last element of its path, and never one that would
// leave the cache directory.
Result<fs::path> cachePath(const std::string& storageDir, const std::string& path) {
    // "./ruleset/gfw.yaml" becomes cache/rules/gfw.yaml under the storage directory. Two providers
    // whose paths end in the same name therefore share one cache file.
    std::string base = fs::path(path).filename().string();
    if (base.empty() || base == "." || base == "..") return failf("invalid provider path: {}", path);
    return fs::path(storageDir) / "cache" / "rules" / base;
}

// One lock per cache file: two conversions that need the same stale file download it once and
// never write it at the same time.
std::shared_ptr<std::mutex> fileLock(const std::string& file) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    // Guards the map only. The caller locks the returned mutex after this one is released, so a
    // long download of one file does not hold up the others.
    std::lock_guard lock(mu);
    auto& m = locks[file];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

Result<std::vector<std::string>> parsePayload(const std::string& text) {
    try {
        YAML::Node root = YAML::Load(text);
        std::vector<std::string> out;
        if (!root.IsMap()) {
            // An empty document, like a missing or null payload below, counts as an empty list and
            // not as an error.
            if (root.IsNull()) return out;
            return fail("yaml: payload file is not a mapping");
        }
        YAML::Node payload = root["payload"];
        if (!payload || payload.IsNull()) return out;
        if (!payload.IsSequence()) return fail("yaml: payload is not a list");
        // The conversion throws for a nested list or map, so one such item fails the whole
        // payload.
        for (const auto& item : payload) out.push_back(item.as<std::string>());
        return out;
    } catch (const YAML::Exception& e) {
        return fail(std::string("yaml: ") + e.what());
    }
}

// A file cut off in the middle ends the YAML early; the reader reports a missing end.
bool looksTruncated(const std::string& message) {
    // Works on the message because parsePayload has already turned the exception into text. A
    // false match costs only another download.
    return message.find("end of") != std::string::npos || message.find("EOF") != std::string::npos ||
           message.find("unexpected end of stream") != std::string::npos;
}

Result<std::string> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return failf("open {}: {}", p.string(), std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    // Copying an empty file sets the fail bit on ss, not the bad bit on in, so an empty file comes
    // back as empty text.
    if (in.bad()) return failf("read {}: I/O error", p.string());
    return ss.str();
}

struct RuleGroup {
    std::string header;
    std::vector<std::string> rules;
};

}  // namespace

void SetDownloadRetryUnit(std::chrono::milliseconds unit) { g_retryUnitMs = unit.count(); }

Result<ClashConfig> ParseClashConfig(std::string_view yamlText) {
    try {
        YAML::Node root = YAML::Load(std::string(yamlText));
        ClashConfig cfg;
        if (root.IsNull()) return cfg;
        if (!root.IsMap()) return fail("yaml: configuration is not a mapping");
        if (auto rules = root["rules"]; rules && !rules.IsNull()) {
            for (const auto& r : rules) cfg.Rules.push_back(r.as<std::string>());
        }
        if (auto providers = root["rule-providers"]; providers && !providers.IsNull()) {
            for (const auto& kv : providers) {
                RuleProvider p;
                const YAML::Node& v = kv.second;
                // A key that is absent leaves the member at its RuleProvider default.
                if (v["type"]) p.Type = v["type"].as<std::string>();
                if (v["behavior"]) p.Behavior = v["behavior"].as<std::string>();
                if (v["url"]) p.URL = v["url"].as<std::string>();
                if (v["path"]) p.Path = v["path"].as<std::string>();
                // A value that is not an integer throws here, and the handler below then rejects
                // the whole configuration, not just this provider.
                if (v["interval"]) p.Interval = v["interval"].as<long long>();
                if (auto inl = v["rules"]; inl && !inl.IsNull()) {
                    for (const auto& r : inl) p.Rules.push_back(r.as<std::string>());
                }
                cfg.RuleProviders[kv.first.as<std::string>()] = std::move(p);
            }
        }
        return cfg;
    } catch (const YAML::Exception& e) {
        return fail(std::string("yaml: ") + e.what());
    }
}

namespace {

// False when the process began to stop during the pause.
bool pauseBeforeRetry(std::chrono::milliseconds pause) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv, so the wait ends by timeout or through the stop token. The predicate
    // stays false and wait_for returns false either way; asking the token is what tells the two
    // apart.
    return !cv.wait_for(lock, runtime::Stopping(), pause, [] { return false; }) &&
           !runtime::Stopping().stop_requested();
}

}  // namespace

Result<void> downloadRuleFile(const std::string& url, const std::string& path, int attempts) {
    std::string dir = CurrentEnvironment().storageDir();
    if (dir.empty()) return fail("storage directory not initialized");
    fs::path cacheDir = fs::path(dir) / "cache" / "rules";
    std::error_code ec;
    fs::create_directories(cacheDir, ec);
    if (ec) return failf("create temp directory failed: {}", ec.message());
    ::chmod(cacheDir.c_str(), 0755);
    auto target = cachePath(dir, path);
    if (!target) return std::unexpected(target.error());

    // Overwritten by each failed attempt, so the caller sees the error of the latest one, also
    // when stopping cuts the retries short.
    Error last;
    for (int i = 1; i <= attempts; ++i) {
        log::Trace("Downloading rule file, attempt {}/{}: {}", i, attempts, url);
        // The body goes to a temporary file that replaces the cached copy only when complete,
        // so a failed or cut-off transfer never destroys what was there.
        static std::atomic<unsigned> seq{0};
        // The process id and the counter give each attempt its own name, and using the target's
        // directory keeps the rename within one filesystem. For gfw.yaml, the first attempt in
        // process 41 writes .gfw.yaml.tmp-41-0.
        fs::path tmp = target->parent_path() /
                       fmt::format(".{}.tmp-{}-{}", target->filename().string(), ::getpid(), seq++);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            last = Error(fmt::format("create file failed (attempt {}): open {}: {}", i, tmp.string(),
                                     std::strerror(errno)));
        } else {
            bool writeFailed = false;
            // No acceptStatus is set, so the body of an error page is written to the temporary
            // file as well; the status test after the transfer keeps it from being renamed.
            auto status = HttpGet(url, HttpGetOptions{}, [&](std::string_view chunk) {
                while (!chunk.empty()) {
                    ssize_t n = ::write(fd, chunk.data(), chunk.size());
                    if (n <= 0) {
                        if (n < 0 && errno == EINTR) continue;
                        writeFailed = true;
                        return false;
                    }
                    chunk.remove_prefix(std::size_t(n));
                }
                return true;
            });
            bool closed = ::close(fd) == 0;
            // A local write failure is tested first so that it is not reported as a failed
            // download. A close error counts only if the transfer succeeded; otherwise the
            // transport error is kept.
            if (writeFailed || (status && !closed)) {
                last = Error(fmt::format("write file failed (attempt {}): write {}: {}", i, tmp.string(),
                                         std::strerror(errno)));
            } else if (!status) {
                last = wrap(fmt::format("download failed (attempt {})", i), status.error());
            } else if (*status < 200 || *status > 299) {
                // An error page is not a rule list.
                last = Error(fmt::format("download failed (attempt {}): unexpected status {}", i, *status));
            } else {
                fs::rename(tmp, *target, ec);
                if (!ec) {
                    log::Trace("Successfully downloaded rule file on attempt {}: {}", i, url);
                    return {};
                }
                last = Error(fmt::format("write file failed (attempt {}): rename: {}", i, ec.message()));
            }
            // Reached only after a failure, since success has returned above; each attempt starts
            // with a new file.
            fs::remove(tmp, ec);
        }
        // The pause grows with the attempt number: with a unit of 1000 ms and three attempts it is
        // 1 s after the first and 2 s after the second. None follows the last.
        if (i < attempts && !pauseBeforeRetry(std::chrono::milliseconds(g_retryUnitMs.load() * i))) {
            break;  // the process is stopping: no further attempt
        }
    }
    return std::unexpected(last);
}

Result<std::vector<std::string>> readProviderRules(const std::string& type, const std::string& behavior,
                                                   const std::string& url, const std::string& path,
                                                   long long interval, const std::vector<std::string>& inlineRules) {
    // Inline rules win outright: neither the cache file nor the behavior is looked at.
    if (!inlineRules.empty()) return inlineRules;
    std::string dir = CurrentEnvironment().storageDir();
    if (dir.empty()) return fail("storage directory not initialized");
    auto file = cachePath(dir, path);
    if (!file) return std::unexpected(file.error());
    auto lock = fileLock(file->string());
    // Held until return. A second caller waiting here checks the age only after the first has
    // finished, so it finds the new file and, with an interval longer than that file's age, does
    // not download again.
    std::lock_guard guard(*lock);

    std::error_code ec;
    bool stale = true;
    auto mtime = fs::last_write_time(*file, ec);
    if (!ec) {
        double age = std::chrono::duration<double>(fs::file_time_type::clock::now() - mtime).count();
        // With an interval of 86400, a file 3600 seconds old is used and one exactly 86400 seconds
        // old is stale. If the modification time cannot be read, as for a missing file, stale
        // keeps its initial true.
        stale = !(age < double(interval));
        if (!stale) log::Trace("Using cached file (age: {:.0f} seconds < interval: {} seconds)", age, interval);
    }
    // Other types are never fetched here: their file is read however old it is, and a missing one
    // fails in readFile. When a refresh fails, its error is returned and the old copy, though
    // still on disk, is not read.
    if (stale && type == "http") {
        if (auto d = downloadRuleFile(url, path, 3); !d) return std::unexpected(d.error());
    }
    auto text = readFile(*file);
    if (!text) return failWrap("read file failed", text.error());
    if (behavior != "domain" && behavior != "ipcidr" && behavior != "classical") {
        return failf("unsupported behavior: {}", behavior);
    }
    auto payload = parsePayload(*text);
    if (payload) return payload;
    // A cut-off file can still be young enough to pass the age test, so it is fetched again
    // regardless of age. If that download or the second parse fails too, the first parse error is
    // the one reported.
    if (type == "http" && looksTruncated(payload.error().message)) {
        log::Trace("File appears to be truncated, attempting to re-download...");
        if (downloadRuleFile(url, path, 3)) {
            if (auto again = readFile(*file)) {
                if (auto p2 = parsePayload(*again)) return p2;
            }
        }
    }
    return failWrap("parse yaml failed", payload.error());
}

Result<std::string> ConvertClashRules(std::string_view yamlText) {
    auto cfg = ParseClashConfig(yamlText);
    if (!cfg) return failWrap("parse main config failed", cfg.error());

    std::mutex mu;
    std::map<std::string, std::vector<std::string>> payloads;
    std::map<std::string, Error> failures;
    {
        // The threads join when this block ends, so the maps below are read without the lock, and
        // the locals captured by reference outlive the tasks.
        std::vector<std::jthread> tasks;
        for (const auto& [name, p] : cfg->RuleProviders) {
            tasks.emplace_back([&, name = name, p = p] {
                auto r = readProviderRules(p.Type, p.Behavior, p.URL, p.Path, p.Interval, p.Rules);
                // Taken only after the slow read, so that providers really load side by side and
                // just the storing of results is serialised.
                std::lock_guard lock(mu);
                if (r) {
                    payloads[name] = std::move(*r);
                } else {
                    log::Trace("Provider {} failed: {}", name, r.error().message);
                    failures.emplace(name, r.error());
                }
            });
        }
    }
    // Every provider was loaded, so one that no rule names can also end the conversion here. The
    // map is ordered by name, so with several failures the first name is reported, whichever
    // thread finished first.
    if (!failures.empty()) {
        const auto& [name, err] = *failures.begin();
        return failWrap(fmt::format("read provider {} failed", name), err);
    }

    std::vector<RuleGroup> groups;
    for (const auto& line : cfg->Rules) {
        auto parts = split(line, ',');
        // The target is the last field whatever the kind: "RULE-SET,gfw,PROXY" splits into kind,
        // provider name and target. Upper-casing makes "proxy" and "PROXY" the same to
        // ParseTarget.
        std::string target(TargetText(ParseTarget(upper(parts.back()))));
        RuleGroup g;
        const std::string& kind = parts[0];
        if (kind == "GEOIP" && parts.size() >= 3) {
            // LAN is no country code, so it is written out as fixed private, loopback and
            // link-local networks instead of a GEOIP rule.
            if (parts[1] == "LAN") {
                g.header = fmt::format("[name=LAN,rule=IP-CIDR,target={}]", target);
                g.rules = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "fc00::/7", "fe80::/10"};
            } else {
                g.header = fmt::format("[name={}地区,rule=GEOIP,target={}]", parts[1], target);
                g.rules = {parts[1]};
            }
        } else if (kind == "MATCH" && parts.size() >= 2) {
            g.header = fmt::format("[name=兜底规则,rule=ANY,target={}]", target);
            g.rules = {"all"};
        } else if (kind == "RULE-SET" && parts.size() >= 3) {
            auto prov = cfg->RuleProviders.find(parts[1]);
            auto pay = payloads.find(parts[1]);
            // A rule set with an unknown provider or an empty list is skipped without an error.
            if (prov == cfg->RuleProviders.end() || pay == payloads.end() || pay->second.empty()) continue;
            if (prov->second.Behavior == "domain") {
                g.header = fmt::format("[name={}域名规则,rule=DOMAIN,target={}]", parts[1], target);
                // "+.example.com" loses its plus and becomes ".example.com"; an entry without that
                // prefix, such as "example.com", is copied unchanged.
                for (const auto& t : pay->second) g.rules.push_back(t.starts_with("+.") ? t.substr(1) : t);
            } else if (prov->second.Behavior == "ipcidr") {
                g.header = fmt::format("[name={}网段规则,rule=IP-CIDR,target={}]", parts[1], target);
                g.rules = pay->second;
            }
        }
        // Lines of other kinds, lines with too few fields and rule sets of "classical" behavior
        // have no header by now and are dropped. The built-in "applications" set is one of these.
        if (!g.header.empty() && !g.rules.empty()) groups.push_back(std::move(g));
    }
    std::string out;
    for (const auto& g : groups) {
        out += g.header;
        out += '\n';
        for (const auto& r : g.rules) {
            out += r;
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

std::string BuiltinClashConfig(std::string_view ruleType) {
    const char* rules = nullptr;
    // This type sends the listed sets to their targets and everything else DIRECT; the one below
    // ends with PROXY for whatever is left.
    if (ruleType == "cn_blacklist") {
        rules =
            "  - RULE-SET,applications,DIRECT\n  - RULE-SET,private,DIRECT\n  - RULE-SET,reject,REJECT\n"
            "  - RULE-SET,tld-not-cn,PROXY\n  - RULE-SET,gfw,PROXY\n  - RULE-SET,telegramcidr,PROXY\n"
            "  - MATCH,DIRECT\n";
    } else if (ruleType == "cn_whitelist") {
        rules =
            "  - RULE-SET,applications,DIRECT\n  - RULE-SET,private,DIRECT\n  - RULE-SET,reject,REJECT\n"
            "  - RULE-SET,icloud,DIRECT\n  - RULE-SET,apple,DIRECT\n  - RULE-SET,google,PROXY\n"
            "  - RULE-SET,proxy,PROXY\n  - RULE-SET,direct,DIRECT\n  - RULE-SET,lancidr,DIRECT\n"
            "  - RULE-SET,cncidr,DIRECT\n  - RULE-SET,telegramcidr,PROXY\n  - GEOIP,LAN,DIRECT\n"
            "  - GEOIP,CN,DIRECT\n  - MATCH,PROXY\n";
    } else {
        return {};
    }
    // Both types get all of these providers although each names only some: the blacklist rules do
    // not use cncidr, for example, yet ConvertClashRules loads it.
    static constexpr std::pair<const char*, const char*> kProviders[] = {
        {"reject", "domain"},        {"icloud", "domain"},  {"apple", "domain"},   {"google", "domain"},
        {"proxy", "domain"},         {"direct", "domain"},  {"private", "domain"}, {"gfw", "domain"},
        {"tld-not-cn", "domain"},    {"telegramcidr", "ipcidr"}, {"cncidr", "ipcidr"}, {"lancidr", "ipcidr"},
        {"applications", "classical"}};
    std::string base = settings::Get(settings::kRuleProviderBase);
    std::string y = "rule-providers:\n";
    for (const auto& [name, behavior] : kProviders) {
        // Quoted so that a base holding YAML-significant characters stays one text.
        y += fmt::format(
            "  {0}:\n    type: http\n    behavior: {1}\n    url: \"{2}{0}.txt\"\n    path: ./ruleset/{0}.yaml\n"
            "    interval: 86400\n",
            name, behavior, base);
    }
    y += "rules:\n";
    y += rules;
    return y;
}

}  // namespace tavro::rules
