/*
 * Checks the parts of the api layer that need no backend: turning transport errors into numeric
 * codes with a user message, the nesting order of middlewares, and the JSON form and cache key of
 * a request. The error table feeds the classifier both libcurl codes and bare text, then compares
 * code and message for each row. The other tests build their values by hand and run in memory.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "api/api.hpp"
#include "entry/http_client.hpp"

namespace tavro::testing {
namespace {

// Puts the libcurl result into an error_code of entry's curl category, so the classifier can see
// the number as well as the text.
Error curlError(CURLcode rc, std::string text) {
    return Error(std::move(text), std::error_code(rc, entry::CurlCategory()));
}

// `name` labels a failing row in the test output, and `code` is the expected classification.
struct Row {
    const char* name;
    Error err;
    int code;
};

TEST(ClassifyNetworkErrorTest, EveryRowIsReachableFromCurlAndFromText) {
    // One libcurl code can lead to several results, with the text deciding. CURLE_COULDNT_CONNECT
    // gives 100 for "Connection timed out", 105 for "Connection refused" and 101 for "Network is
    // unreachable". CURLE_SSL_CONNECT_ERROR gives 102 when the text reports a reset or an
    // unexpected eof, and 104 for a TLS alert. Rows without a curl code rest on the text or on a
    // standard error code.
    const std::vector<Row> rows = {
        // From libcurl result codes (with the OS text curl appends).
        {"curl timeout", curlError(CURLE_OPERATION_TIMEDOUT, "Operation timed out after 20001 ms"),
         100},
        {"connect timed out",
         curlError(CURLE_COULDNT_CONNECT, "Failed to connect: Connection timed out"), 100},
        {"recv reset", curlError(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer"), 102},
        {"send broken pipe", curlError(CURLE_SEND_ERROR, "Send failure: Broken pipe"), 102},
        {"empty reply", curlError(CURLE_GOT_NOTHING, "Empty reply from server"), 102},
        {"tls cut by peer",
         curlError(CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: Connection reset by peer"), 102},
        {"tls eof",
         curlError(CURLE_SSL_CONNECT_ERROR,
                   "error:0A000126:SSL routines::unexpected eof while reading"),
         102},
        {"refused",
         curlError(CURLE_COULDNT_CONNECT,
                   "Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused"),
         105},
        {"resolve", curlError(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: api.invalid"),
         103},
        {"verify",
         curlError(CURLE_PEER_FAILED_VERIFICATION,
                   "SSL certificate problem: unable to get local issuer certificate"),
         104},
        {"handshake", curlError(CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: tlsv1 alert"), 104},
        {"unreachable",
         curlError(CURLE_COULDNT_CONNECT,
                   "Failed to connect to 10.0.0.1 port 443: Network is unreachable"),
         101},
        {"no route",
         curlError(CURLE_COULDNT_CONNECT,
                   "Failed to connect to 10.0.0.1 port 443: No route to host"),
         101},
        {"other curl", curlError(CURLE_WEIRD_SERVER_REPLY, "Unsupported HTTP version"), 500},
        // From text, for errors that did not come from curl; first match wins, case matters.
        {"deadline", Error("context deadline exceeded"), 100},
        {"client timeout", Error("x (Client.Timeout exceeded while awaiting headers)"), 100},
        {"errc timeout", Error("wait", std::make_error_code(std::errc::timed_out)), 100},
        {"text reset", Error("read: connection reset by peer"), 102},
        {"text eof", Error("unexpected EOF"), 102},
        {"text pipe", Error("write: broken pipe"), 102},
        {"text refused", Error("dial tcp: connection refused"), 105},
        {"text dns", Error("dial tcp: lookup api.invalid: no such host"), 103},
        {"text tls", Error("tls: handshake failure"), 104},
        {"text x509", Error("x509: certificate signed by unknown authority"), 104},
        {"text unreachable", Error("connect: network is unreachable"), 101},
        {"text no route", Error("connect: no route to host"), 101},
        {"case matters", Error("Connection Refused"), 500},
        {"anything else", Error("something odd"), 500},
    };
    // The message depends on the code alone. A new code in the rows needs an entry here too, or
    // at() below throws.
    const std::map<int, std::string> messages = {
        {100, "网络请求超时，请检查网络连接"}, {101, "网络不可达，请检查网络连接"},
        {102, "网络连接中断，请检查网络状态"}, {103, "DNS 解析失败，请检查网络设置"},
        {104, "安全连接失败，请检查网络环境"}, {105, "无法连接到服务器，请稍后重试"},
        {500, "请求失败，请稍后重试"}};
    for (const auto& row : rows) {
        auto c = api::classifyNetworkError(&row.err);
        EXPECT_EQ(c.code, row.code) << row.name;
        EXPECT_EQ(c.message, messages.at(row.code)) << row.name;
    }
    // A null pointer means no error and gives code 0 with an empty message, which is why the
    // classifier takes a pointer.
    auto none = api::classifyNetworkError(nullptr);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.message, "");
}

TEST(ClassifyNetworkErrorTest, NetworkErrorKeepsItsIdentity) {
    Error e = api::NewNetworkError(103);
    EXPECT_TRUE(api::IsNetworkError(e));
    EXPECT_EQ(e.message, "DNS 解析失败，请检查网络设置");
    // Wrapping adds context but keeps the error recognisable, so callers may wrap it on the way
    // up.
    EXPECT_TRUE(api::IsNetworkError(wrap("outer", e)));
    EXPECT_FALSE(api::IsNetworkError(Error("plain")));
}

TEST(ExecuteMiddlewaresTest, FirstStepIsOutermost) {
    std::vector<std::string> trace;
    auto step = [&](std::string name) -> api::ApiCallMiddleware {
        // `name` is captured by copy because the parameter is gone once step returns; `trace`
        // outlives the chain and is captured by reference.
        return [&trace, name](api::ApiRequest& r, const api::Next& next) {
            trace.push_back(name + ">");
            r.Headers[name] = "1";
            // Code above this call runs on the way in, code below it on the way out.
            auto a = next();
            trace.push_back("<" + name);
            return a;
        };
    };
    api::Chain chain = {step("a"), step("b")};
    api::ApiRequest req;
    auto out =
        api::executeMiddlewares(req, chain, [&](api::ApiRequest& r) -> Result<api::Answer> {
            // Each step added one header, so a size of 2 shows that both ran first and changed the
            // same request.
            trace.push_back("final:" + std::to_string(r.Headers.size()));
            return api::Answer{0, "ok", nullptr};
        });
    ASSERT_TRUE(out);
    // "a" is entered first and left last, so it sees the answer after "b" has handled it.
    EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "final:2", "<b", "<a"}));
}

TEST(ApiRequestTest, JsonRoundTripLeavesEmptyPartsOut) {
    api::ApiRequest r;
    r.URL = "/x";
    r.Method = "GET";
    // Compares exact text, so the key order counts, and unset headers and body must be absent, not
    // empty.
    EXPECT_EQ(Dump(r.ToJson()), R"({"url":"/x","method":"GET"})");
    auto back = api::ApiRequest::FromJson(
        json::parse(R"({"url":"/y","method":"POST","headers":{"A":"b"},"body":{"k":[1]}})"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Headers.at("A"), "b");
    EXPECT_EQ((*back->Body)["k"][0], 1);
    EXPECT_FALSE(api::ApiRequest::FromJson(json::parse(R"({"headers":{"A":1}})")));
    // The key is made of method and URL; the header and body parsed above leave no trace in it.
    EXPECT_EQ(api::generateCacheKey(*back), "api:cache:POST:/y");
}

}  // namespace
}  // namespace tavro::testing
