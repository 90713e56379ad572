// Rule actions: the state of the rule caches, a requested update, and "explain_match", which
// tells why a name or address gets its target (same walk as the data path's match).
#include <chrono>
#include <ctime>

#include <fmt/ranges.h>

#include "control/action_params.hpp"
#include "control/handle.hpp"
#include "control/router.hpp"
#include "core/log.hpp"
#include "rules/rule_store.hpp"
#include "rules/rules.hpp"

namespace tavro::control {
namespace {

using rules::Clock;

// RFC 3339 with the local zone offset and up to nine fractional digits (trailing zeros
// dropped); the zero time is "0001-01-01T00:00:00Z".
std::string timeText(std::optional<Clock::time_point> t) {
    // An absent time, such as rules that were never updated, becomes the zero time text.
    if (!t) return "0001-01-01T00:00:00Z";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    std::time_t secs = std::time_t(ns / 1'000'000'000);
    long long frac = ns % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s gives secs -1 and
    // frac -500000000, corrected to secs -2 and frac 500000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then ".005".
        // Since frac is not zero, the trimming stops before the string is empty.
        std::string f = fmt::format("{:09}", frac);
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that both parts print as positive numbers: -12600 s gives
    // 12600, then 3 hours and 30 minutes, "-03:30".
    off = off < 0 ? -off : off;
    return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// A rule type with nothing cached counts as size 0, not as an error.
std::size_t storedSize(rules::Store& store, const std::string& name) {
    auto bytes = store.GetBytes(rules::RuleCacheKey(name));
    return bytes ? bytes->size() : 0;
}

// Today at 06:40 local time if that is still ahead, else tomorrow at 06:40.
Clock::time_point nextDailyUpdate(Clock::time_point now) {
    std::time_t t = Clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 6;
    tm.tm_min = 40;
    tm.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at 06:40, which may differ from its
    // state at `now`.
    tm.tm_isdst = -1;
    auto today = Clock::from_time_t(std::mktime(&tm));
    // Strictly earlier: at exactly 06:40:00 the answer is already tomorrow.
    if (now < today) return today;
    // Moves the calendar day rather than adding 24 hours, so the result stays at 06:40 across a
    // clock change. mktime normalises the overflow, turning 32 January into 1 February. The
    // daylight saving flag is reset because the first mktime call filled it in for today.
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// Builds the data for "get_rule_status" and for "update_rules" with check_only. There is one
// stored update time for the whole set, so every rule type reports the same last_updated and
// update_available; only the names and the size are its own.
ojson ruleStatus() {
    log::Debug("[handleGetRuleStatus] 开始处理get_rule_status请求");
    auto store = rules::CurrentEnvironment().store;
    std::optional<Clock::time_point> last;
    if (auto t = store->GetTime(std::string(rules::kRuleLastUpdate))) last = *t;
    auto now = Clock::now();
    // True if no update is recorded or the last one is more than 86400 s old; at exactly 24 hours
    // it is still false. This looks at age alone and contacts no server.
    bool available = !last || now - *last > std::chrono::seconds(86400);
    ojson infos = ojson::object();
    auto types = rules::RuleTypes();
    for (const auto& [name, cfg] : types) {
        ojson info = ojson::object();
        info["name"] = name;
        info["display_name"] = cfg.DisplayName;
        info["last_updated"] = timeText(last);
        info["update_available"] = available;
        info["size"] = storedSize(*store, name);
        infos[name] = std::move(info);
    }
    ojson data = ojson::object();
    data["rules"] = std::move(infos);
    data["last_update"] = timeText(last);
    data["next_update"] = timeText(nextDailyUpdate(now));
    data["update_status"] = "idle";
    log::Debug("[handleGetRuleStatus] 响应构建完成，规则数量: {}", types.size());
    return data;
}

SResponse handleGetRuleStatus(const SRequestParams&) {
    return SuccessResponse("获取规则状态成功", ruleStatus());
}

SResponse updateRules(const UpdateRulesParams& p) {
    log::Info("[HandleUpdateRules] 开始更新规则, CheckOnly: {}, RuleTypes: [{}]", p.check_only,
              fmt::join(p.rule_types, " "));
    // A check returns here, before anything is downloaded or written, with the same answer as
    // "get_rule_status".
    if (p.check_only) return SuccessResponse("获取规则状态成功", ruleStatus());

    // The steady clock measures the duration, so a change of the system time during the update
    // cannot distort it. The system clock is read separately for the timestamps.
    auto start = std::chrono::steady_clock::now();
    // Every type is updated; the requested list does not narrow it.
    auto r = rules::UpdateRules();
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto store = rules::CurrentEnvironment().store;
    auto now = Clock::now();
    ojson results = ojson::array();
    // The update yields one result for the whole set, so it is repeated for each type: on failure
    // all entries carry the same error and a new_size of 0. On success new_size is read from the
    // store after the update.
    for (const auto& [name, _] : rules::RuleTypes()) {
        ojson one = ojson::object();
        one["name"] = name;
        one["success"] = bool(r);
        if (!r) one["error"] = r.error().message;
        one["timestamp"] = timeText(now);
        one["old_size"] = 0;
        one["new_size"] = r ? storedSize(*store, name) : 0;
        results.push_back(std::move(one));
    }
    ojson data = ojson::object();
    data["updated_rules"] = std::move(results);
    // Sent in nanoseconds, so 1.5 s is 1500000000, while the log line below shows milliseconds.
    data["total_time"] = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    data["success"] = bool(r);
    data["check_only"] = false;
    if (!r) {
        log::Error("[HandleUpdateRules] 规则更新失败: {}", r.error().message);
        // A failed update is still answered through SuccessResponse; clients must look at
        // "success" in the data, and at the error in each entry.
        return SuccessResponse("规则更新失败", std::move(data));
    }
    log::Info("[HandleUpdateRules] 规则更新完成，耗时: {}ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return SuccessResponse("规则更新成功", std::move(data));
}

SResponse handleUpdateRules(const SRequestParams& params) {
    return Handle<UpdateRulesParams>(params, {.logPrefix = "[HandleUpdateRules] 参数解析失败: "},
                                     updateRules);
}

SResponse explainMatch(const ExplainMatchParams& p) {
    // An empty query decodes without error, so it is rejected here, before the rules are walked.
    if (p.query.empty()) return errorResponse(400, "query is required");
    rules::Explanation e = rules::Explain(p.query);
    ojson data = ojson::object();
    data["query"] = e.query;
    data["target"] = std::string(rules::TargetText(e.target));
    // When no rule matched and the fallback chose the target, "rule" is an explicit null;
    // otherwise it names the kind and section that matched. "rule_type" is present in both cases.
    if (e.fallback) {
        data["rule"] = nullptr;
    } else {
        ojson rule = ojson::object();
        rule["type"] = e.ruleKind;
        rule["section"] = e.section;
        data["rule"] = std::move(rule);
    }
    data["rule_type"] = e.ruleType;
    return SuccessResponse("ok", std::move(data));
}

// A diagnostic action: it answers with the decode error itself and logs nothing.
SResponse handleExplainMatch(const SRequestParams& params) {
    return Handle<ExplainMatchParams>(params, {.logPrefix = "", .message = ""}, explainMatch);
}

}  // namespace

void RegisterRuleHandlers(ActionTable& table) {
    table.Register("get_rule_status", handleGetRuleStatus);
    table.Register("update_rules", handleUpdateRules);
    table.Register("explain_match", handleExplainMatch);
}

}  // namespace tavro::control
