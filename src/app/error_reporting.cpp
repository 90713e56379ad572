/*
 * Builds error events, queues them and delivers them over HTTP from one worker thread. Capture
 * serialises an event into an envelope and queues it; the worker takes one at a time and sends it
 * without holding the lock. The mutex guards the DSN, the queue and the flags, and one condition
 * variable serves both the worker waiting for events and Flush waiting for them to be gone. Init
 * must have accepted a DSN first, because Capture drops events without one. handlePanic ties this
 * together for a caught fault: log, capture, flush, exit.
 */
#include "app/error_reporting.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include <boost/stacktrace.hpp>

#include "app/process_exit.hpp"
#include "core/build_info.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/http_client.hpp"

namespace tavro::app {
namespace {

// Sixteen bytes become 32 lowercase hex digits; the zero padding keeps the length fixed, so a byte
// of 10 is written "0a" and not "a".
std::string newEventId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        for (auto& c : b) c = static_cast<unsigned char>(std::rand());
    }
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// The remainder by 1000 keeps the milliseconds within the second: 1500 ms after the epoch gives
// "1970-01-01T00:00:01.500Z". The tm fields count years from 1900 and months from 0, hence the
// additions.
std::string utcNow() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count());
}

std::string clientName() { return fmt::format("tavro-service/{}", build::kVersion); }

void debugLine(bool on, std::string_view text) {
    if (on) std::cerr << "[Sentry] " << text << std::endl;
}

}  // namespace

// path is either empty or starts with a slash, so it can follow host directly: prefix "/sub" and
// project 42 give "/sub/api/42/envelope/" after the host.
std::string Dsn::EnvelopeUrl() const {
    return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, projectId);
}

std::string Dsn::AuthHeader(std::string_view client) const {
    return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client,
                       publicKey);
}

Result<Dsn> ParseDsn(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return fail("dsn: missing scheme");
    Dsn d;
    d.scheme = std::string(text.substr(0, sep));
    if (d.scheme != "http" && d.scheme != "https") return fail("dsn: unsupported scheme");
    std::string_view rest = text.substr(sep + 3);
    auto at = rest.find('@');
    if (at == std::string_view::npos || at == 0) return fail("dsn: empty username");
    d.publicKey = std::string(rest.substr(0, at));
    // Drops a password part, so "key:old" is kept as "key".
    if (auto colon = d.publicKey.find(':'); colon != std::string::npos) d.publicKey.resize(colon);
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return fail("dsn: empty host");
    d.host = std::string(rest.substr(0, slash));
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // If nothing but slashes followed the host, path is now empty and last is npos. npos + 1 wraps
    // to 0, the project id comes out empty, and the check below rejects it.
    auto last = path.rfind('/');
    d.projectId = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last));
    if (d.projectId.empty()) return fail("dsn: empty project id");
    for (char c : d.projectId) {
        if (c < '0' || c > '9') return fail("dsn: invalid project id");
    }
    return d;
}

// stop_ is set under the lock so the worker cannot miss it between testing its condition and going
// to sleep. The stop request then cuts short a delivery in progress, which keeps the join from
// waiting for its full timeout. Events still queued are discarded.
ErrorReporter::~ErrorReporter() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cancel_.request_stop();
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// May be called again to replace the DSN. An empty one turns reporting off but leaves the worker
// alive, and send then drops what is still queued. After a malformed one the previous DSN stays in
// force, though the debug flag has already changed.
Result<> ErrorReporter::Init(std::string_view dsn, bool debug) {
    std::lock_guard lk(mu_);
    debug_ = debug;
    if (dsn.empty()) {
        dsn_.reset();
        return {};
    }
    auto parsed = ParseDsn(dsn);
    if (!parsed) return std::unexpected(parsed.error());
    dsn_ = *parsed;
    dsnText_ = std::string(dsn);
    // Starts the worker just once, since assigning to a std::thread that is still joinable
    // terminates the process. The new thread blocks on mu_ until this function returns.
    if (!worker_.joinable()) {
        worker_ = std::thread([this] { worker(); });
    }
    return {};
}

bool ErrorReporter::Enabled() const {
    std::lock_guard lk(mu_);
    return dsn_.has_value();
}

bool ErrorReporter::DebugMode() const {
    std::lock_guard lk(mu_);
    return debug_;
}

// Empty tags, contexts and extra are left out of the event. It takes no lock, which lets Capture
// call it while holding mu_.
ojson ErrorReporter::BuildEvent(const ReportEvent& ev, std::string_view eventId) {
    ojson j = ojson::object();
    j["event_id"] = eventId;
    j["timestamp"] = utcNow();
    j["platform"] = "native";
    j["level"] = ev.level;
    j["sdk"] = {{"name", "tavro.native"}, {"version", build::kVersion}};
    if (!ev.tags.empty()) {
        ojson tags = ojson::object();
        for (const auto& [k, v] : ev.tags) tags[k] = v;
        j["tags"] = tags;
    }
    if (!ev.contexts.empty()) j["contexts"] = ev.contexts;
    if (!ev.extra.empty()) j["extra"] = ev.extra;
    ojson exc = ojson::object();
    exc["type"] = ev.exceptionType.empty() ? "error" : ev.exceptionType;
    exc["value"] = ev.exceptionValue;
    j["exception"] = {{"values", ojson::array({exc})}};
    return j;
}

void ErrorReporter::Capture(const ReportEvent& event) {
    std::string id = newEventId();
    std::string body;
    bool debug = false;
    {
        std::lock_guard lk(mu_);
        if (!dsn_) return;
        debug = debug_;
        // Sample rate for errors is 1.0: every event goes out.
        ojson header = {{"event_id", id}, {"sent_at", utcNow()}, {"dsn", dsnText_}};
        std::string payload = Dump(BuildEvent(event, id));
        // The length counts the payload's bytes without the newline that follows, and must match
        // the text exactly for the receiver to find the payload's end.
        ojson item = {{"type", "event"}, {"length", payload.size()},
                      {"content_type", "application/json"}};
        // One line each for the envelope header, the item header and the payload.
        body = Dump(header) + "\n" + Dump(item) + "\n" + payload + "\n";
        queue_.emplace_back(id, std::move(body));
    }
    debugLine(debug, fmt::format("Event {} queued", id));
    // Worker and Flush wait on the same variable. Waking a single thread could pick a Flush whose
    // condition is still false and leave the worker asleep.
    cv_.notify_all();
}

// An empty queue alone is not enough, because the worker removes an event before sending it;
// sending_ covers that gap.
bool ErrorReporter::Flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return queue_.empty() && !sending_; });
}

void ErrorReporter::worker() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return !queue_.empty() || stop_; });
        // Stopping wins over queued events, so the loop ends even if some remain.
        if (stop_) break;
        auto [id, body] = std::move(queue_.front());
        queue_.pop_front();
        // Set before the lock is released, so Flush cannot see an empty queue while this event is
        // still on its way.
        sending_ = true;
        // send locks mu_ itself and the transfer may take up to 30 seconds, during which Capture
        // must still be able to queue.
        lk.unlock();
        send(id, body);
        lk.lock();
        sending_ = false;
        cv_.notify_all();
    }
}

// Works on a copy of the DSN, so Init may replace it during the transfer. An event is tried once;
// a failure shows up in the debug output and the event is not queued again.
void ErrorReporter::send(const std::string& eventId, const std::string& body) {
    Dsn dsn;
    bool debug = false;
    {
        std::lock_guard lk(mu_);
        if (!dsn_) return;
        dsn = *dsn_;
        debug = debug_;
    }
    net::HttpRequest request{"POST", dsn.EnvelopeUrl(),
                             {{"Content-Type", "application/x-sentry-envelope"},
                              {"X-Sentry-Auth", dsn.AuthHeader(clientName())}},
                             body};
    net::HttpOptions options;
    options.total = std::chrono::seconds(30);
    options.maxRedirects = 0;
    options.userAgent = clientName();
    options.stop = cancel_.get_token();
    auto resp = net::Perform(request, options, [](long, std::string_view) { return true; });
    if (!resp) {
        debugLine(debug, fmt::format("Event {} not sent: {}", eventId, resp.error().code ? resp.error().code.message() : resp.error().message));
    } else {
        debugLine(debug, fmt::format("Event {} sent: status {}", eventId, resp->status));
    }
}

ErrorReporter& Reporter() {
    // Never destroyed: reports may be captured while the process is ending.
    static ErrorReporter* reporter = new ErrorReporter();
    return *reporter;
}

void initSentry() {
    const char* level = std::getenv("_Q9_LOG_LEVEL");
    // Debug output needs exactly "DEBUG" in capitals.
    bool debug = level != nullptr && std::string_view(level) == "DEBUG";
    std::string dsn = settings::Get(settings::kSentryDsn);
    if (auto r = Reporter().Init(dsn, debug); !r) {
        log::Error("Sentry初始化失败: {}", r.error());
        return;
    }
    // Init accepts an empty DSN as success, so that case is told apart here.
    if (dsn.empty()) {
        log::Info("Sentry错误监控未启用 (未配置 {})", settings::kSentryDsn);
        return;
    }
    log::Info("Sentry错误监控已启用 (version: {})", build::kVersion);
}

// An empty optional does nothing. The event carries the error's message, and its type is left
// empty, for which BuildEvent writes "error".
void reportError(const std::optional<Error>& err, std::string_view context) {
    if (!err) return;
    log::Error("{}: {}", context, *err);
    ReportEvent ev;
    ev.level = "error";
    ev.tags["error_type"] = "service_error";
    ev.contexts["error_context"] = {{"context", context}};
    ev.exceptionValue = err->message;
    Reporter().Capture(ev);
}

std::string CaptureStackTrace(std::size_t limit) {
    std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    if (trace.size() > limit) trace.resize(limit);
    return trace;
}

void cleanupResources() {
    log::Info("开始清理资源...");
    Reporter().Flush(std::chrono::seconds(2));
    log::Info("资源清理完成");
}

// Logs the fault before reporting it, so the details are in the log even if delivery fails. With a
// stuck delivery the two flushes add up to about 7 seconds: 5 here and 2 in cleanupResources.
void handlePanic(std::string_view faultValue) {
    std::string trace = CaptureStackTrace(4096);
    log::Error("服务发生crash，正在进行资源清理...");
    log::Error("Panic信息: {}", faultValue);
    log::Error("Stack trace: {}", trace);
    ReportEvent ev;
    ev.level = "fatal";
    ev.tags["crash_type"] = "panic";
    ev.extra["stack_trace"] = trace;
    ev.exceptionValue = fmt::format("service panic: {}", faultValue);
    Reporter().Capture(ev);
    Reporter().Flush(std::chrono::seconds(5));
    cleanupResources();
    log::Error("crash处理完成，程序将退出以便重启");
    ExitProcess(3);
}

}  // namespace tavro::app
