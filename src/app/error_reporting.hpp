// Crash and error reporting to a Sentry-protocol endpoint, and the top-level fault guard.
// Events are queued and sent by one background worker so a report never blocks the caller;
// Flush waits for the queue with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavro::app {

struct Dsn {
    std::string scheme;
    std::string publicKey;
    std::string host;  // host[:port]
    std::string path;  // prefix before the project id, without trailing slash
    std::string projectId;

    std::string EnvelopeUrl() const;
    std::string AuthHeader(std::string_view client) const;
};

// "{scheme}://{key}@{host}{/path}/{project}"
Result<Dsn> ParseDsn(std::string_view text);

struct ReportEvent {
    std::string level;  // "error", "fatal"
    std::map<std::string, std::string> tags;
    ojson contexts = ojson::object();
    ojson extra = ojson::object();
    std::string exceptionType;
    std::string exceptionValue;
};

class ErrorReporter {
public:
    ErrorReporter() = default;
    ~ErrorReporter();
    ErrorReporter(const ErrorReporter&) = delete;
    ErrorReporter& operator=(const ErrorReporter&) = delete;

    // An empty DSN leaves reporting off (not an error); a malformed one fails.
    Result<> Init(std::string_view dsn, bool debug);
    bool Enabled() const;
    bool DebugMode() const;
    // Builds the event in a scope of its own and queues it.
    void Capture(const ReportEvent& event);
    // Waits until everything queued was delivered or given up; false when the limit ran out.
    bool Flush(std::chrono::milliseconds limit);

    // The JSON event body (exposed for tests).
    static ojson BuildEvent(const ReportEvent& event, std::string_view eventId);

private:
    void worker();
    void send(const std::string& eventId, const std::string& body);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Dsn> dsn_;
    std::string dsnText_;
    bool debug_ = false;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool sending_ = false;
    bool stop_ = false;
    // Ends a delivery in flight when the reporter goes away.
    std::stop_source cancel_;
    std::thread worker_;
};

ErrorReporter& Reporter();

// Sets the process-wide reporter up from the settings and logs the outcome.
void initSentry();
// Logs "<context>: <error>" and reports it as a service error.
void reportError(const std::optional<Error>& err, std::string_view context);
// The fault guard's action for a caught fault: log, report, flush, clean up, exit with status 3.
void handlePanic(std::string_view faultValue);
void cleanupResources();

// Runs `body`; an exception escaping it is handled by handlePanic.
template <class F>
void GuardFault(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        handlePanic(e.what());
    } catch (...) {
        handlePanic("unknown fault");
    }
}

// The current thread's stack trace as text, cut at `limit` bytes.
std::string CaptureStackTrace(std::size_t limit = 4096);

}  // namespace tavro::app
