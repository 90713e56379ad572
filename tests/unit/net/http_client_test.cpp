/*
 * Runs `Perform` against real loopback servers and checks how an exchange ends: with a response,
 * or with an error whose code tells the cause apart. `MockHttpServer` answers and counts requests,
 * so a test can prove that one was not sent, while `SilentListener` keeps an exchange open until
 * something else ends it. Limits such as the body cap, the allowed schemes and the stop token
 * travel in `HttpOptions`. The interface for direct dials is process-wide state, so the test that
 * changes it puts it back.
 */
#include "net/http_client.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "net/direct_dialer.hpp"
#include "support/mock_http.hpp"
#include "support/silent_listener.hpp"

namespace tavro::net {
namespace {

using test::MockHttpServer;
using test::MockRequest;
using test::MockResponse;

using test::SilentListener;

MockHttpServer bodyServer(std::string body) {
    // The handler captures the body by copy because it runs after this function, and its
    // parameter, are gone.
    return MockHttpServer([body](const MockRequest&) { return MockResponse{200, body}; });
}

TEST(HttpClient, StopRequestEndsAnExchangeInFlight) {
    SilentListener silent;
    HttpOptions o;
    o.total = std::chrono::minutes(2);  // without the stop, the test would wait this long
    std::stop_source stop;
    o.stop = stop.get_token();
    // Declared after `stop`, which it uses by reference: the thread is joined in its destructor
    // before `stop` is destroyed, even when an ASSERT leaves the test early. The pause gives the
    // request time to get under way.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto r = Perform({"GET", silent.Url(), {}, {}}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpErrc::kCancelled);
    EXPECT_EQ(r.error().message, "request cancelled");
}

TEST(HttpClient, StoppedTokenSendsNothing) {
    auto server = bodyServer("x");
    HttpOptions o;
    std::stop_source stop;
    stop.request_stop();
    o.stop = stop.get_token();
    auto r = Perform({"GET", server.Url() + "/", {}, {}}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpErrc::kCancelled);
    // An error alone would not show that the token is checked before sending; the server's count
    // does.
    EXPECT_EQ(server.Count("/"), 0u);
}

TEST(HttpClient, BodyCapAppliesToBufferedAndStreamedBodies) {
    struct Case {
        std::size_t cap;
        std::size_t size;
        bool fits;
    };
    for (bool streamed : {false, true}) {
        // A cap of 0 means no limit. Otherwise the cap itself still fits: with a cap of 16, a body
        // of 16 bytes passes and one of 17 fails.
        for (Case c : {Case{0, 100000, true}, Case{16, 16, true}, Case{16, 17, false},
                       Case{16, 100000, false}}) {
            SCOPED_TRACE(testing::Message() << "streamed " << streamed << " cap " << c.cap
                                            << " size " << c.size);
            auto server = bodyServer(std::string(c.size, 'b'));
            HttpOptions o;
            o.maxBody = c.cap;
            std::string streamedBody;
            // Left empty, the sink makes `Perform` collect the body in the response. Once set, it
            // receives the chunks instead and the response body stays empty.
            BodySink sink;
            if (streamed) {
                sink = [&](long status, std::string_view chunk) {
                    EXPECT_EQ(status, 200);
                    streamedBody += chunk;
                    return true;
                };
            }
            auto r = Perform({"GET", server.Url() + "/", {}, {}}, o, sink);
            if (!c.fits) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().code, HttpErrc::kBodyTooLarge);
                EXPECT_EQ(r.error().message, "response body too large");
                continue;
            }
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ((streamed ? streamedBody : r->body).size(), c.size);
            EXPECT_EQ(r->body.empty(), streamed);
        }
    }
}

TEST(HttpClient, SchemeAllowListCoversUrlAndRedirects) {
    MockHttpServer server([](const MockRequest& r) {
        auto redirect = [](std::string to) {
            return MockResponse{302, "", "text/plain", {{"Location", std::move(to)}}};
        };
        if (r.target == "/to-file") return redirect("file:///etc/hostname");
        if (r.target == "/to-here") return redirect("/here");
        return MockResponse{200, "here"};
    });
    struct Case {
        std::string schemes;
        std::string url;
        bool allowed;
    };
    // The second case starts at an allowed address and is refused only at the redirect's target,
    // so the list must hold for each hop and not just for the first URL.
    const Case cases[] = {
        {"http,https", server.Url() + "/to-here", true},
        {"http,https", server.Url() + "/to-file", false},
        {"http,https", "file:///etc/hostname", false},
        {"https", server.Url() + "/here", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schemes + " " + c.url);
        HttpOptions o;
        o.schemes = c.schemes;
        auto r = Perform({"GET", c.url, {}, {}}, o);
        EXPECT_EQ(r.has_value(), c.allowed);
        if (r) {
            EXPECT_EQ(r->body, "here");
        } else {
            // A refused scheme is reported by curl, so the code belongs to its category and not to
            // `HttpErrc`.
            EXPECT_EQ(r.error().code.category(), CurlCategory()) << r.error().message;
        }
    }
}

TEST(HttpClient, RedirectsAreNotFollowedWhenNoneAreAllowed) {
    MockHttpServer server([](const MockRequest& r) {
        if (r.target == "/start") {
            return MockResponse{302, "", "text/plain", {{"Location", "/end"}}};
        }
        return MockResponse{200, "end"};
    });
    HttpOptions o;
    o.maxRedirects = 0;
    auto r = Perform({"GET", server.Url() + "/start", {}, {}}, o);
    ASSERT_TRUE(r);
    // With no redirects allowed, the 302 itself is the result, not an error about too many
    // redirects.
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(server.Count("/end"), 0u);
}

TEST(HttpClient, SinkRefusalAbortsWithACurlError) {
    auto server = bodyServer("abc");
    auto r = Perform({"GET", server.Url() + "/", {}, {}}, HttpOptions{},
                     [](long, std::string_view) { return false; });
    ASSERT_FALSE(r);
    // Curl reports a write error when its write callback does not accept the data. This keeps a
    // refusing sink distinct from a body over the cap, which has its own code.
    EXPECT_EQ(r.error().code, std::error_code(23 /* CURLE_WRITE_ERROR */, CurlCategory()));
}

// Loopback destinations follow the system routes even in direct mode, so a direct exchange with
// a local host works whatever interface direct dials are bound to.
TEST(HttpClient, DirectModeLeavesLoopbackUnbound) {
    auto server = bodyServer("direct");
    int savedIndex = DirectDialIndex();
    std::string savedName = DirectDialName();
    // An interface that should not exist: a dial bound to it would fail, so success shows that
    // loopback was left unbound.
    SetDirectDialInterface(999999, "nosuch0");
    HttpOptions o;
    o.direct = true;
    auto r = Perform({"GET", server.Url() + "/", {}, {}}, o);
    // Restored before the ASSERT, which would return from the test on failure and leave the bogus
    // interface set for later tests.
    SetDirectDialInterface(savedIndex, savedName);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "direct");
}

}  // namespace
}  // namespace tavro::net
