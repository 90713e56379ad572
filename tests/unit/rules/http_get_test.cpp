/*
 * Checks two ways a download ends without delivering a body: a status the caller does not accept,
 * and a stop request from another thread.
 */
#include "rules/http_get.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/mock_http.hpp"
#include "support/silent_listener.hpp"

namespace tavro::rules {
namespace {

TEST(HttpGet, RefusedStatusIsReturnedBeforeAnyBodyByte) {
    test::MockHttpServer server([](const test::MockRequest&) {
        return test::MockResponse{404, "not a database"};
    });
    HttpGetOptions o;
    o.acceptStatus = [](long status) { return status == 200; };
    std::string body;
    auto r = HttpGet(server.Url() + "/db", o, [&](std::string_view chunk) {
        body += chunk;
        return true;
    });
    // A refused status is not an error: the result holds 404 for the caller to compare, and no
    // byte has reached the sink.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 404);
    EXPECT_EQ(body, "");
}

TEST(HttpGet, StopRequestAbandonsAHangingDownload) {
    test::SilentListener silent;
    HttpGetOptions o;
    o.total = std::chrono::seconds(300);  // the GeoIP limit: the stop must not wait for it
    std::stop_source stop;
    o.stop = stop.get_token();
    // The stop comes while HttpGet blocks this thread; being declared after stop, the thread is
    // joined before stop is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto r = HttpGet(silent.Url(), o, [](std::string_view) { return true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Get \"" + silent.Url() + "\": request cancelled");
}

}  // namespace
}  // namespace tavro::rules
