/*
 * Keeps one gzip-compressed rule text per type in the key-value store and turns the configured
 * type's text into the set that matching uses. UpdateRules writes the caches, one thread per type;
 * reloadRuleSet reads one back, parses and installs it, or builds a small default when the cache
 * cannot be used. The two meet in the pending map: an update registers a type there before
 * fetching it, and loadCachedRules waits on that entry. Locks, entries and updater threads live in
 * one State object.
 */
#include "rules/rule_store.hpp"

#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "core/log.hpp"
#include "rules/gzip.hpp"
#include "rules/provider.hpp"
#include "rules/rules.hpp"

namespace tavro::rules {
namespace {

// Stored as it stands for global, and for another type without provider configuration or with a
// failed conversion, so it must stay in the section format that NewRuleSet parses.
constexpr std::string_view kFallbackText =
    "[name=本地IP, rule=IP-CIDR, target=DIRECT]\n"
    "127.0.0.0/8\n"
    "::1/128\n"
    "169.254.0.0/16\n"
    "10.0.0.0/8\n"
    "172.16.0.0/12\n"
    "192.168.0.0/16\n"
    "224.0.0.0/4\n"
    "fe80::/10\n"
    "fc00::/7\n"
    "\n"
    "[name=全局代理, rule=DOMAIN, target=PROXY]\n"
    "# 默认全局代理\n";

// A promise gives out its future once, so a shared future is taken at construction and copied to
// each waiter. It is initialised from done, which must therefore be declared first.
struct Pending {
    std::promise<void> done;
    std::shared_future<void> wait = done.get_future().share();
};

struct State {
    std::mutex initMu;
    bool initialized = false;
    bool updaterStarted = false;
    std::mutex reloadMu;
    std::mutex updateMu;
    std::shared_mutex pendingMu;
    std::map<std::string, std::shared_ptr<Pending>> pending;
    std::mutex threadsMu;
    std::jthread startup;
    std::jthread daily;
    std::stop_source stop;

    // Runs before the members go: the updater threads see the stop and end, then join.
    ~State() { stop.request_stop(); }
};

State& state() {
    static State s;
    return s;
}

// Wakes the reloads waiting for a type and drops its entry, both under one lock because a second
// set_value on the promise would throw. Waiters hold their own copy of the future, so the erase
// does not disturb them. A type without an entry, such as global, is ignored.
void release(const std::string& type) {
    auto& s = state();
    std::unique_lock lock(s.pendingMu);
    auto it = s.pending.find(type);
    if (it == s.pending.end()) return;
    it->second->done.set_value();
    s.pending.erase(it);
}

// Compares calendar days, not elapsed time: 23:59 and 00:01 two minutes later count as different.
bool sameLocalDate(Clock::time_point a, Clock::time_point b) {
    std::time_t ta = Clock::to_time_t(a), tb = Clock::to_time_t(b);
    std::tm la{}, lb{};
    localtime_r(&ta, &la);
    localtime_r(&tb, &lb);
    return la.tm_year == lb.tm_year && la.tm_mon == lb.tm_mon && la.tm_mday == lb.tm_mday;
}

void dailyUpdater(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
        std::unique_lock lock(m);
        // The predicate is constantly false, so the wait ends by the 600-second timeout or by a
        // stop request, and the check below tells the two apart.
        if (cv.wait_for(lock, stop, std::chrono::seconds(600), [] { return false; })) return;
        if (stop.stop_requested()) return;
        lock.unlock();
        dailyTick(Clock::now());
    }
}

}  // namespace

std::string RuleCacheKey(std::string_view type) { return "rule_cache_" + std::string(type); }

std::string_view FallbackRuleText() { return kFallbackText; }

std::map<std::string, RuleConfig> RuleTypes() {
    std::map<std::string, RuleConfig> t;
    for (const auto& info : kRuleTypes) {
        std::string name(info.Name);
        // Text that no rule matches goes DIRECT under cn_blacklist and PROXY under the other
        // types.
        Target fallback = name == "cn_blacklist" ? Target::Direct : Target::Proxy;
        t[name] = RuleConfig{name, std::string(info.DisplayName), BuiltinClashConfig(name), fallback};
    }
    return t;
}

void EnsureInitialized() {
    auto& s = state();
    {
        std::lock_guard lock(s.initMu);
        if (s.initialized) return;
        // Set before the load, so the load is tried once whatever its outcome; concurrent first
        // callers wait on initMu until it is over.
        s.initialized = true;
        log::Debug("开始初始化规则集...");
        ReloadRuleSetHook() = &reloadRuleSet;
        if (auto r = reloadRuleSet(); !r) log::Debug("初始化规则集失败: {}", r.error().message);
    }
    if (CurrentEnvironment().startUpdater) EnsureRuleUpdateStarted();
}

void EnsureRuleUpdateStarted() {
    auto& s = state();
    std::lock_guard lock(s.threadsMu);
    if (s.updaterStarted) return;
    s.updaterStarted = true;
    s.startup = std::jthread([stop = s.stop.get_token()] {
        log::Info("启动初始规则更新...");
        if (auto r = UpdateRules(); !r) log::Warn("初始规则更新失败: {}", r.error().message);
        if (stop.stop_requested()) return;
        auto& st = state();
        std::lock_guard lock(st.threadsMu);
        // Checked again under threadsMu: StopRuleUpdater requests the stop before taking this
        // lock, so either the daily thread is stored here in time to be joined, or it is not
        // started.
        if (!stop.stop_requested()) st.daily = std::jthread([stop] { dailyUpdater(stop); });
    });
}

Result<void> reloadRuleSet() {
    auto& s = state();
    std::string type = CurrentEnvironment().proxyRule();
    // Reloads are serialised; matches keep answering from the old set until the new one is
    // installed instead of waiting for a pending download.
    std::lock_guard lock(s.reloadMu);
    std::unique_ptr<RuleSet> set;
    if (auto cached = loadCachedRules(type)) {
        set = std::move(*cached);
    } else {
        log::Debug("缓存中没有规则 {}，创建默认规则集", type);
        set = createDefaultRuleSet(type);
    }
    std::size_t len = set->Len();
    InstallRuleSet(std::shared_ptr<RuleSet>(std::move(set)));
    log::Debug("重新加载规则集: {}，包含 {} 条规则", type, len);
    return {};
}

Result<std::unique_ptr<RuleSet>> loadCachedRules(const std::string& type) {
    auto table = RuleTypes();
    auto entry = table.find(type);
    if (entry == table.end()) return failf("规则缓存不存在: {}, {}", type, "unknown rule type");
    std::shared_future<void> wait;
    {
        auto& s = state();
        std::shared_lock lock(s.pendingMu);
        if (auto it = s.pending.find(type); it != s.pending.end()) wait = it->second->wait;
    }
    if (wait.valid()) {
        log::Debug("等待规则 {} 下载完成...", type);
        // Waits with pendingMu released, because release needs it exclusively to fulfil the
        // promise.
        wait.wait();
    }
    auto bytes = CurrentEnvironment().store->GetBytes(RuleCacheKey(type));
    if (!bytes) return failf("规则缓存不存在: {}, {}", type, bytes.error().message);
    GunzipResult g = Gunzip(*bytes);
    if (g.badHeader) return failf("解压规则失败: {}", g.error.value_or("invalid header"));
    std::string_view text = g.data;
    if (g.error) {
        // Keep only whole lines: a pattern cut in half would match the wrong names.
        auto nl = text.rfind('\n');
        // With "a.com\nb.co" the last line feed is at 5, so substr(0, 6) keeps "a.com\n". Without
        // a line feed nothing is kept and the set has no text rules.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
        log::Debug("读取规则文件失败: {}，使用已解析的规则", *g.error);
    }
    return NewRuleSet(text, entry->second);
}

std::unique_ptr<RuleSet> createDefaultRuleSet(const std::string& type) {
    auto table = RuleTypes();
    auto entry = table.find(type);
    // cfg refers into table, so table must live as long as it is used.
    const RuleConfig& cfg = entry != table.end() ? entry->second : table.at("global");
    auto set = std::make_unique<RuleSet>(cfg);
    auto local = std::make_unique<IPCIDRRule>(Target::Direct, "本地IP");
    for (const char* n : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"}) {
        (void)local->AddPattern(n);
    }
    set->AddRule(std::move(local));
    if (type == "cn_blacklist" || type == "cn_whitelist") {
        log::Debug("创建 {} 类型的最小默认规则集，等待缓存规则更新", type);
        return set;
    }
    if (type != "global") log::Debug("未知规则类型 {}，使用全局模式", type);
    set->AddRule(std::make_unique<IPCIDRRule>(Target::Proxy, "全局代理"));
    return set;
}

Result<void> storeCompressedRule(const std::string& type, std::string_view text) {
    auto gz = GzipCompress(text);
    if (!gz) return std::unexpected(gz.error());
    return CurrentEnvironment().store->SetBytes(RuleCacheKey(type), *gz);
}

// Fails only on a compression or store error. A failed conversion is logged and replaced by the
// fallback text, so it counts as a success in UpdateRules.
Result<void> updateSingleRule(const std::string& type, const RuleConfig& entry) {
    std::string text;
    if ((type == "cn_blacklist" || type == "cn_whitelist") && !entry.YamlData.empty()) {
        auto converted = ConvertClashRules(entry.YamlData);
        if (converted) {
            text = std::move(*converted);
        } else {
            log::Warn("转换Clash规则失败 {}: {}，使用全局规则", type, converted.error().message);
            text = std::string(kFallbackText);
        }
    } else {
        text = std::string(kFallbackText);
    }
    if (auto r = storeCompressedRule(type, text); !r) return failf("存储规则失败 {}: {}", type, r.error().message);
    return {};
}

Result<void> UpdateRules() {
    auto& s = state();
    std::lock_guard updateLock(s.updateMu);
    log::Debug("开始更新所有规则...");
    const auto types = RuleTypes();
    {
        // Every entry is registered before the first task starts, so a reload from here on waits
        // for the new text. A reload of global has no download to wait for.
        std::unique_lock lock(s.pendingMu);
        for (const auto& [name, _] : types) {
            if (name == "global") continue;
            // A replaced entry still releases whoever waits on it.
            if (auto it = s.pending.find(name); it != s.pending.end()) it->second->done.set_value();
            s.pending[name] = std::make_shared<Pending>();
        }
    }
    std::mutex resultsMu;
    int failures = 0;
    {
        // The threads join when this vector goes out of scope, which is why failures can be read
        // below without resultsMu.
        std::vector<std::jthread> tasks;
        for (const auto& [name, entry] : types) {
            tasks.emplace_back([&, name = name, entry = entry] {
                auto r = updateSingleRule(name, entry);
                {
                    std::lock_guard lock(resultsMu);
                    if (!r) {
                        ++failures;
                        log::Warn("{}", r.error().message);
                    }
                }
                // Runs after success and failure alike; otherwise loadCachedRules would wait for
                // this type without end.
                release(name);
            });
        }
    }
    int total = int(types.size());
    // One stored type is enough: 2 failures of 3 still record both times, and shouldDailyUpdate
    // then answers no until the next local date. With 3 of 3 the times stay as they were.
    if (failures < total) {
        auto store = CurrentEnvironment().store;
        auto now = Clock::now();
        (void)store->SetTime(std::string(kRuleLastUpdate), now);
        (void)store->SetTime(std::string(kRuleLastDailyUpdate), now);
        log::Debug("规则更新完成，成功: {}, 失败: {}", total - failures, failures);
        return {};
    }
    return fail("所有规则更新失败");
}

bool shouldDailyUpdate() {
    auto last = CurrentEnvironment().store->GetTime(std::string(kRuleLastDailyUpdate));
    if (!last) return true;
    return !sameLocalDate(*last, Clock::now());
}

void dailyTick(Clock::time_point now) {
    std::time_t t = Clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Acts only from 06:40 up to, but not including, 06:50 local time.
    if (local.tm_hour != 6 || local.tm_min < 40 || local.tm_min >= 50) return;
    if (!shouldDailyUpdate()) return;
    log::Debug("触发每日规则更新...");
    if (auto r = UpdateRules(); !r) log::Warn("每日规则更新失败: {}", r.error().message);
}

void StopRuleUpdater() {
    auto& s = state();
    s.stop.request_stop();
    std::jthread startup, daily;
    {
        std::lock_guard lock(s.threadsMu);
        startup = std::move(s.startup);
    }
    // The startup thread is joined first because it may still create the daily one; after that
    // s.daily is final. The joins run without threadsMu, which the startup thread takes itself and
    // would otherwise wait for.
    if (startup.joinable()) startup.join();
    {
        std::lock_guard lock(s.threadsMu);
        daily = std::move(s.daily);
    }
    if (daily.joinable()) daily.join();
}

void ResetRuleSystemForTest() {
    StopRuleUpdater();
    auto& s = state();
    std::lock_guard lock(s.initMu);
    std::lock_guard tl(s.threadsMu);
    s.initialized = false;
    s.updaterStarted = false;
    // A requested stop cannot be withdrawn, so the next updater threads need a fresh source.
    s.stop = std::stop_source();
}

}  // namespace tavro::rules
