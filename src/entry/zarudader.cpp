/*
 * Keeps the entry configuration in memory, loads it from the store or from registry mirrors, and
 * builds URLs and HTTP clients from it. The first GetEntry or GetHTTPClient initialises it: a
 * stored configuration is used at once while a refresh runs on the blocking pool, otherwise the
 * caller waits for the registry. Registry results go through updateConfig, which replaces the
 * memory copy, passes a changed host to the direct-domain sink and saves. A sink should be set
 * before that first call, since earlier hosts are not replayed.
 */
#include "entry/zarudader.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "config/store.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "entry/blocking.hpp"

namespace tavro::entry {
namespace {

// Guards g_cfg and is held just for the copy or assignment, not across network, store or sink
// calls.
std::shared_mutex g_cfgMu;
ZarudaderConfig g_cfg = DefaultConfig();

std::mutex g_initMu;
bool g_initialized = false;

// Background refreshes in flight, so tests and resets can wait for them.
std::mutex g_bgMu;
std::condition_variable g_bgCv;
// Guarded by g_bgMu; counts refreshes that are queued as well as running.
int g_bgRunning = 0;

constexpr auto kRegistryTimeout = std::chrono::seconds(10);
constexpr auto kSelfCaTimeout = std::chrono::seconds(20);
constexpr auto kDefaultTimeout = std::chrono::seconds(15);

Result<std::string> textMember(const json& j, const char* key) {
    auto it = j.find(key);
    // A missing member and an explicit null both read as empty text; another type, such as a
    // number, is an error.
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
        return failf("json: cannot decode {} as ZarudaderConfig.{} (want string)", it->type_name(),
                     key);
    }
    return it->get<std::string>();
}

// Host of a URL without port or IPv6 brackets; empty when the text has no authority.
Result<std::string> hostOf(std::string_view url) {
    // A reference parse also accepts text without a scheme: "example.com/api" succeeds as a bare
    // path with an empty host, which add_to_direct_rule then reports.
    auto u = boost::urls::parse_uri_reference(url);
    if (!u) return fail(u.error().message());
    return std::string(u->host_name().empty() ? u->host() : u->host_name());
}

ZarudaderConfig current() {
    std::shared_lock lk(g_cfgMu);
    // Returning a copy lets callers go on to slow work without holding the lock, with all fields
    // from the same update.
    return g_cfg;
}

void startBackgroundRefresh(std::stop_token stop) {
    {
        // Counted before posting, so a wait that starts right after this call cannot see zero
        // while the job is still queued.
        std::lock_guard lk(g_bgMu);
        ++g_bgRunning;
    }
    boost::asio::post(runtime::Blocking(), [stop = std::move(stop)] {
        if (auto r = loadFromNpm(stop); !r) {
            log::Debug("后台更新 NPM 配置失败: {}", r.error());
        }
        std::lock_guard lk(g_bgMu);
        --g_bgRunning;
        g_bgCv.notify_all();
    });
}

}  // namespace

ojson ZarudaderConfig::ToJson() const {
    ojson j = ojson::object();
    j["entry"] = Entry;
    // An empty list is written as null, which FromJson reads back as an empty list.
    j["ips"] = IPs.empty() ? ojson(nullptr) : ojson(IPs);
    j["self-ca"] = SelfCA;
    return j;
}

// A null document and absent or null members leave the defaults. A member of the wrong type fails
// the whole configuration, so a half-read one is never returned.
Result<ZarudaderConfig> ZarudaderConfig::FromJson(const json& j) {
    ZarudaderConfig c;
    if (j.is_null()) return c;
    if (!j.is_object()) {
        return failf("json: cannot decode {} as ZarudaderConfig", j.type_name());
    }
    auto entry = textMember(j, "entry");
    if (!entry) return std::unexpected(entry.error());
    c.Entry = std::move(*entry);
    if (auto it = j.find("ips"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) {
            return failf("json: cannot decode {} as ZarudaderConfig.ips (want list of strings)",
                         it->type_name());
        }
        for (const auto& ip : *it) {
            if (!ip.is_string()) {
                return failf("json: cannot decode {} as an element of ZarudaderConfig.ips",
                             ip.type_name());
            }
            c.IPs.push_back(ip.get<std::string>());
        }
    }
    if (auto it = j.find("self-ca"); it != j.end() && !it->is_null()) {
        // Only a real boolean is accepted; 1 or "true" fails.
        if (!it->is_boolean()) {
            return failf("json: cannot decode {} as ZarudaderConfig.self-ca (want bool)",
                         it->type_name());
        }
        c.SelfCA = it->get<bool>();
    }
    return c;
}

ZarudaderConfig DefaultConfig() {
    return ZarudaderConfig{settings::Get(settings::kEntryDefault), {}, false};
}

namespace {

std::mutex g_sinkMu;
DirectDomainSink g_directDomainSink;

}  // namespace

DirectDomainSink SetDirectDomainSink(DirectDomainSink sink) {
    std::lock_guard lk(g_sinkMu);
    // The swap leaves the previous sink in the parameter, so the caller gets it back and can
    // restore it later.
    std::swap(g_directDomainSink, sink);
    return sink;
}

void add_to_direct_rule(std::string_view entryURL) {
    auto host = hostOf(entryURL);
    if (!host) {
        log::Error("解析URL失败: {}", host.error());
        return;
    }
    // A rule is matched against names, so the port an entry URL may carry is left out: with it
    // the rule could never match and the entry would not go direct.
    if (host->empty()) {
        log::Error("解析URL失败: {}", "missing host");
        return;
    }
    DirectDomainSink sink;
    {
        std::lock_guard lk(g_sinkMu);
        // Copied out so the sink runs without g_sinkMu and may itself call SetDirectDomainSink.
        sink = g_directDomainSink;
    }
    if (sink) sink(*host);
    log::Trace("添加 {} 到直连规则", *host);
}

// Returns false both for a missing and for an unreadable configuration; EnsureInitialized then
// turns to the registry. Nothing is written back, as the data came from the store.
bool loadFromSetting() {
    auto stored = config::DataGet<std::string>(kStoreKey);
    if (!stored) {
        log::Trace("存储中无ZaruDader配置");
        return false;
    }
    auto parsed = ParseJson(*stored);
    Result<ZarudaderConfig> cfg =
        parsed ? ZarudaderConfig::FromJson(*parsed) : std::unexpected(parsed.error());
    if (!cfg) {
        log::Error("解析存储的配置失败: {}", cfg.error());
        return false;
    }
    {
        std::unique_lock lk(g_cfgMu);
        g_cfg = *cfg;
    }
    add_to_direct_rule(cfg->Entry);
    log::Debug("从存储成功加载配置: Entry={}, SelfCA={}", cfg->Entry, cfg->SelfCA);
    return true;
}

// Memory is updated first, then the rule, then the store. If saving fails the error is returned,
// but the new configuration stays in use for this process.
Result<> updateConfig(const ZarudaderConfig& config) {
    std::string oldEntry;
    {
        std::unique_lock lk(g_cfgMu);
        oldEntry = g_cfg.Entry;
        g_cfg = config;
        log::Debug("ZaruDader配置已更新: Entry={}, SelfCA={}", config.Entry, config.SelfCA);
    }
    // The sink is called after g_cfgMu is released, and only when the entry differs from the
    // previous one.
    if (oldEntry != config.Entry) add_to_direct_rule(config.Entry);
    std::string text = Dump(config.ToJson());
    if (auto r = config::DataSet(kStoreKey, text); !r) {
        log::Error("保存配置失败: {}", r.error());
        return std::unexpected(r.error());
    }
    log::Trace("配置已更新并保存: {} -> {}", oldEntry, config.Entry);
    return {};
}

// Tries the mirrors in order and, within each, its keys in order; the first key that decrypts,
// parses, names an entry and is saved ends the search. It makes its own HTTPClient because
// GetHTTPClient would wait on g_initMu, which EnsureInitialized holds during a synchronous load.
Result<> loadFromNpm(std::stop_token stop) {
    HTTPClient client;
    client.timeout = kRegistryTimeout;
    client.connectTimeout = kRegistryTimeout;
    const std::string passphrase = settings::Get(settings::kEntryPassphrase);
    for (std::string base : settings::GetList(settings::kRegistryUrls)) {
        if (!base.ends_with('/')) base += '/';
        std::string url = base + std::string(kRegistryPackage) + "/latest";
        log::Trace("尝试从镜像加载: {}", url);
        HttpRequest req{"GET", url, {{"User-Agent", std::string(kRegistryUserAgent)}}, {}};
        auto resp = client.Do(req, stop);
        if (!resp) {
            log::Trace("从 NPM 更新设置失败: {}, {}", url, resp.error());
            continue;
        }
        auto doc = ParseJson(resp->body);
        std::vector<std::string> keys;
        // Gathers any structural error so that one check below can skip the mirror. A document
        // without "keys" is no error; it yields an empty list and the next mirror is tried.
        Result<> shape{};
        if (!doc) {
            shape = std::unexpected(doc.error());
        } else if (!doc->is_object()) {
            shape = failf("json: registry document is {}, not an object", doc->type_name());
        } else if (auto it = doc->find("keys"); it != doc->end() && !it->is_null()) {
            if (!it->is_array()) {
                shape = failf("json: \"keys\" is {}, not a list", it->type_name());
            } else {
                for (const auto& k : *it) {
                    if (!k.is_string()) {
                        // One non-string element discards the whole list, including keys already
                        // collected from this mirror.
                        shape = fail("json: \"keys\" holds a non-string element");
                        break;
                    }
                    keys.push_back(k.get<std::string>());
                }
            }
        }
        if (!shape) {
            log::Trace("解析NPM响应失败: {}, {}", url, shape.error());
            continue;
        }
        for (const auto& key : keys) {
            // Each attempt costs a full key derivation. It runs in place here, because loadFromNpm
            // is already on the blocking pool.
            auto plain = ZarudaderTryDecryptAppData(key, passphrase);
            if (!plain) {
                log::Trace("解密失败: {}", plain.error());
                continue;
            }
            auto pj = ParseJson(*plain);
            Result<ZarudaderConfig> cfg =
                pj ? ZarudaderConfig::FromJson(*pj) : std::unexpected(pj.error());
            if (!cfg) {
                log::Trace("解析解密后的JSON失败: {}", cfg.error());
                continue;
            }
            if (cfg->Entry.empty()) continue;
            if (!cfg->Entry.starts_with("https://") && !cfg->Entry.starts_with("http://")) {
                cfg->Entry = "https://" + cfg->Entry;
                log::Trace("为entry添加'https://'前缀: {}", cfg->Entry);
            }
            log::Trace("成功从镜像 {} 获取新配置", url);
            if (auto r = updateConfig(*cfg); !r) {
                log::Error("更新配置失败: {}", r.error());
                continue;
            }
            return {};
        }
    }
    return fail("从 NPM 更新设置失败: 所有镜像均失败");
}

void EnsureInitialized(std::stop_token stop) {
    // Held through a synchronous load, so concurrent first callers wait for its outcome. Code
    // reached from that load, the direct-domain sink included, must not call GetEntry or
    // GetHTTPClient: it would wait for this lock while its holder waits for the load.
    std::lock_guard lk(g_initMu);
    if (g_initialized) return;
    // Set before loading, so a failed first load is not repeated by later calls, which use
    // whatever g_cfg holds.
    g_initialized = true;
    log::Debug("开始初始化 ZaruDader 服务...");
    if (loadFromSetting()) {
        startBackgroundRefresh(std::move(stop));
        return;
    }
    // Transfers and key derivations belong on the blocking pool whoever asks first.
    if (auto r = OnBlockingPool([&stop] { return loadFromNpm(stop); }); !r) {
        log::Error("同步加载 NPM 配置失败: {}", r.error());
    }
}

std::string GetEntry() {
    EnsureInitialized();
    // The variable is read on each call and overrides the configured entry; an empty value counts
    // as unset.
    if (const char* env = std::getenv(std::string(kEntryUrlEnv).c_str());
        env != nullptr && *env != '\0') {
        log::Trace("使用环境变量中的 Entry URL: {}", env);
        return env;
    }
    return current().Entry;
}

std::string GetUrl(std::string_view path) {
    std::string base = GetEntry();
    // One slash is dropped from each side and one put back, so "base/" with "/v1" and "base" with
    // "v1" both give "base/v1".
    if (base.ends_with('/')) base.pop_back();
    if (path.starts_with('/')) path.remove_prefix(1);
    return base + "/" + std::string(path);
}

Result<HTTPClient> GetHTTPClient() {
    EnsureInitialized();
    ZarudaderConfig cfg = current();
    log::Debug("[antiblock] HTTP客户端配置 - Entry: {}, SelfCA: {}", cfg.Entry, cfg.SelfCA);
    HTTPClient client;
    client.connectTimeout = std::chrono::seconds(30);
    // The flag comes from the configuration even when the environment variable replaces the entry
    // URL.
    if (cfg.SelfCA) {
        const std::string entryUrl = GetEntry();  // the parsed view points into this text
        // The host is used just for the log line, but a malformed entry fails here before a client
        // is handed out.
        auto u = boost::urls::parse_uri(entryUrl);
        if (!u) {
            log::Error("解析URL失败: {}", u.error().message());
            return failf("解析URL失败: {}", u.error().message());
        }
        log::Debug("[antiblock] 使用自定义TLS配置访问: {}",
                   std::string(u->encoded_host_and_port()));
        client.roots = GetCaPool();
        client.timeout = kSelfCaTimeout;
        return client;
    }
    log::Debug("[antiblock] 使用默认HTTP客户端配置（强制IPv4）");
    client.timeout = kDefaultTimeout;
    return client;
}

ZarudaderConfig CurrentConfig() {
    return current();
}

void WaitForBackgroundRefresh() {
    std::unique_lock lk(g_bgMu);
    // Must not be called from inside a refresh job, whose own count would keep it waiting forever.
    g_bgCv.wait(lk, [] { return g_bgRunning == 0; });
}

void ResetForTesting() {
    // Waiting comes first, so a refresh still running cannot overwrite the defaults set below. The
    // stored configuration is left alone, and the next initialisation reads it again.
    WaitForBackgroundRefresh();
    std::lock_guard lk(g_initMu);
    g_initialized = false;
    std::unique_lock cl(g_cfgMu);
    g_cfg = DefaultConfig();
}

}  // namespace tavro::entry
