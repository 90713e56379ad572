#include "core/mask.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Mask, JsonCredentialsAreMaskedAtAnyDepth) {
    json in = json::parse(R"({
        "email": "a@b.c", "verificationCode": "123456",
        "data": {"accessToken": "AT", "refreshToken": "RT", "user": {"name": "n"}},
        "headers": {"authorization": "Bearer XYZ", "Accept": "x"},
        "list": [{"AccessToken": "AT2"}], "accessToken": null
    })");
    std::string out = Dump(MaskJson(in));
    for (const char* secret : {"123456", "\"AT\"", "\"RT\"", "XYZ", "AT2"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked: " << out;
    }
    EXPECT_NE(out.find("a@b.c"), std::string::npos);
    EXPECT_NE(out.find("\"accessToken\":null"), std::string::npos);
    EXPECT_NE(out.find("\"verificationCode\":\"******\""), std::string::npos);
}

TEST(Mask, FreeTextCredentialForms) {
    struct Case {
        const char* in;
        const char* secret;
    } cases[] = {
        {R"(body {"accessToken":"eyJabc.def","x":1})", "eyJabc.def"},
        {R"({"refreshToken" : "r-1\"2"})", "r-1"},
        {"Authorization: Bearer tok.en-123", "tok.en-123"},
        {"header Authorization=Basic dXNlcjpwYXNz", "dXNlcjpwYXNz"},
        {"https://h/auth?token=abc123&x=1", "abc123"},
        {"q9wss://user:s3cret@example.com:443/path", "s3cret"},
        {R"({"verificationCode":"654321"})", "654321"},
    };
    for (const auto& c : cases) {
        std::string out = MaskText(c.in);
        EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
        EXPECT_NE(out.find("******"), std::string::npos) << out;
    }
    EXPECT_EQ(MaskText("nothing secret here"), "nothing secret here");
}

}  // namespace
}  // namespace tavro
