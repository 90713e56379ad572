/*
 * Checks DSN parsing, the error reporter, the fault guard and the start and stop of Program.
 * Reporting is tested over real HTTP: a receiver thread on loopback takes one request and passes
 * it to the test through a future. The fault tests swap the process exit hook for a lambda that
 * notes the status, and one death test lets a child process really exit. Reporter() gives access
 * to state shared by the tests in this process, so a test that turns reporting on also turns it
 * off again.
 */
#include "app/error_reporting.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/program.hpp"
#include "app/process_exit.hpp"
#include "support/scoped.hpp"
#include "support/test_util.hpp"

namespace tavro::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Accepts one HTTP request on loopback and answers 200.
class OneShotReceiver {
public:
    // Port 0 lets the system choose a free port, which Port() then reads back. io_ is declared
    // before acceptor_ because the acceptor is built from it.
    OneShotReceiver() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            try {
                auto sock = acceptor_.accept();
                beast::flat_buffer buf;
                http::request<http::string_body> req;
                http::read(sock, buf, req);
                http::response<http::string_body> res{http::status::ok, 11};
                res.body() = "{}";
                res.prepare_payload();
                http::write(sock, res);
                // The promise is fulfilled after the response has been written, so a ready future
                // means the client was answered too.
                promise_.set_value(std::move(req));
            } catch (...) {
                // An exception must not leave the thread function, as that would terminate the
                // process. It is passed on and thrown again by get() in the test.
                promise_.set_exception(std::current_exception());
            }
        });
    }
    ~OneShotReceiver() {
        // The thread ends only after one connection was served or failed, so a test has to send a
        // request before this object goes away. Joining here keeps the members alive while the
        // thread uses them.
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    // A promise gives out its future only once; a second call throws.
    std::future<http::request<http::string_body>> Future() { return promise_.get_future(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::promise<http::request<http::string_body>> promise_;
    std::thread thread_;
};

TEST(Dsn, ParsesKeyHostPathAndProject) {
    auto d = ParseDsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4507");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->publicKey, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(d->host, "o1.ingest.example.io");
    EXPECT_EQ(d->projectId, "4507");
    EXPECT_EQ(d->EnvelopeUrl(), "https://o1.ingest.example.io/api/4507/envelope/");
    // The last path segment is the project and the rest is a prefix: "/sub/path/12" turns into
    // "/sub/path" followed by "/api/12/envelope/". The port stays in the URL.
    auto p = ParseDsn("http://k@127.0.0.1:9000/sub/path/12");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->EnvelopeUrl(), "http://127.0.0.1:9000/sub/path/api/12/envelope/");
    // In order: empty text, no scheme, no key, no project, a project that is not a number, and a
    // scheme other than http or https.
    for (const char* bad : {"", "nohost", "https://host/1", "https://k@host/", "https://k@host/x1",
                            "ftp://k@host/1"}) {
        EXPECT_FALSE(ParseDsn(bad)) << bad;
    }
}

TEST(ErrorReporter, EmptyDsnMeansOff) {
    ErrorReporter r;
    // An empty DSN succeeds and leaves reporting off, whereas malformed text is an error. Events
    // captured while off are dropped, so Flush has nothing to wait for.
    ASSERT_TRUE(r.Init("", false));
    EXPECT_FALSE(r.Enabled());
    r.Capture({.level = "error"});
    EXPECT_TRUE(r.Flush(std::chrono::milliseconds(10)));
    EXPECT_FALSE(r.Init("not a dsn", false));
}

TEST(ErrorReporter, ServiceErrorEventReachesTheEndpoint) {
    OneShotReceiver rx;
    auto fut = rx.Future();
    // The environment must be in place before initSentry() runs, and the port is known only once
    // the receiver is bound.
    test::ScopedEnv dsn("TAVRO_SENTRY_DSN",
                        fmt::format("http://feedc0de@127.0.0.1:{}/42", rx.Port()));
    test::ScopedEnv lvl("_Q9_LOG_LEVEL", "debug");
    test::ScopedLogCapture cap(log::Level::Info);
    initSentry();
    EXPECT_TRUE(cap->Contains("Sentry错误监控已启用 (version: 0.3.6)"));
    // No error means no report. The receiver takes a single request, so if this call did send one,
    // it would arrive first and the body checks below would fail.
    reportError(std::nullopt, "ignored");
    reportError(Error("rename failed: disk full"), "service_run_error");
    EXPECT_TRUE(cap->Contains("service_run_error: rename failed: disk full"));
    // Sending must be finished before the future is read; the time limits turn a lost event into a
    // test failure.
    ASSERT_TRUE(Reporter().Flush(std::chrono::seconds(10)));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto req = fut.get();
    EXPECT_EQ(req.target(), "/api/42/envelope/");
    std::string auth(req["X-Sentry-Auth"]);
    EXPECT_NE(auth.find("sentry_key=feedc0de"), std::string::npos) << auth;
    const std::string& body = req.body();
    for (const char* want : {R"("level":"error")", R"("tags":{"error_type":"service_error"})",
                             R"("contexts":{"error_context":{"context":"service_run_error"}})",
                             R"("value":"rename failed: disk full")", R"("type":"event")"}) {
        EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
    }
    EXPECT_EQ(body.find("ignored"), std::string::npos);
    // Only exactly DEBUG turns on the client's own debug output.
    EXPECT_FALSE(Reporter().DebugMode());
    {
        test::ScopedEnv upper("_Q9_LOG_LEVEL", "DEBUG");
        initSentry();
        EXPECT_TRUE(Reporter().DebugMode());
    }
    (void)Reporter().Init("", false);
}

TEST(FaultGuard, StackTraceIsCappedAt4096Bytes) {
    EXPECT_LE(CaptureStackTrace().size(), 4096u);
    // The limit can be passed in, and a smaller one must hold as well as the default.
    EXPECT_LE(CaptureStackTrace(64).size(), 64u);
    EXPECT_FALSE(CaptureStackTrace().empty());
}

TEST(FaultGuard, CaughtFaultLogsReportsAndExitsWithThree) {
    test::ScopedLogCapture cap(log::Level::Info);
    int exitStatus = -1;
    {
        // With the hook replaced, the guard's exit only stores the status and the test goes on.
        // The inner block limits how long the replacement lasts.
        auto hook = test::ScopedExchange(app::ExchangeExitHook,
                                         std::function<void(int)>([&](int s) { exitStatus = s; }));
        GuardFault([] { throw std::runtime_error("nil map write"); });
    }
    EXPECT_EQ(exitStatus, 3);
    auto lines = cap->Lines();
    std::vector<std::string> order = {"服务发生crash，正在进行资源清理...", "Panic信息: nil map write",
                                      "Stack trace: ", "开始清理资源...", "资源清理完成",
                                      "crash处理完成，程序将退出以便重启"};
    // "at" moves on only when a line holds the next expected text, so other lines may come
    // between. If the fifth text were logged before the fourth, "at" would stop at 4 and miss the
    // final size of 6.
    size_t at = 0;
    for (const auto& l : lines) {
        if (at < order.size() && l.find(order[at]) != std::string::npos) ++at;
    }
    EXPECT_EQ(at, order.size());
    // No fault: the guard does nothing.
    exitStatus = -1;
    {
        auto hook = test::ScopedExchange(app::ExchangeExitHook,
                                         std::function<void(int)>([&](int s) { exitStatus = s; }));
        GuardFault([] {});
    }
    EXPECT_EQ(exitStatus, -1);
}

TEST(FaultGuardDeathTest, FaultInServiceBodyEndsProcessWithThree) {
    // This style runs the test binary afresh for the child instead of only forking, which matters
    // when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Start() returns before the body has run, so the sleep keeps the child alive until the fault
    // ends it with 3. Finishing the block normally would fail the test.
    EXPECT_EXIT(
        {
            Program p(Program::Hooks{.init = [] { throw std::logic_error("boom"); }});
            (void)p.Start();
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(ProgramTest, StartReturnsAtOnceAndStopCleansUpAndReleasesBody) {
    test::ScopedLogCapture cap(log::Level::Info);
    // Set from the service body, which proves that it got as far as init. A second init call would
    // throw from set_value().
    std::promise<void> inited;
    bool cleaned = false;
    Program p(Program::Hooks{.init = [&] { inited.set_value(); }, .cleanup = [&] { cleaned = true; }});
    ASSERT_TRUE(p.Start());
    ASSERT_EQ(inited.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // "cleaned" is a plain bool, so it is read only after Stop() has returned, when the cleanup
    // must be done.
    ASSERT_TRUE(p.Stop());
    EXPECT_TRUE(cleaned);
    for (const char* want : {"正在启动控制服务器...", "初始化 Desktop 模块...",
                             "Desktop WebSocket 服务器已启动（由 ipc.Init() 启动）", "正在关闭服务...",
                             "服务已关闭"}) {
        EXPECT_TRUE(cap->Contains(want)) << want;
    }
}

}  // namespace
}  // namespace tavro::app
