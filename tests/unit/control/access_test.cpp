#include "control/access.hpp"

#include <gtest/gtest.h>

namespace tavro::control {
namespace {

// The common origins are driven through the server (ws_server_test); these are the ways an
// origin can be spelled to slip past a careless parser.
TEST(OriginRule, SpellingsAroundTheLoopbackHost) {
    struct Case {
        const char* origin;
        bool accepted;
    } cases[] = {
        {"", true},
        {"app://-", true},
        {"chrome-extension://abcdef", true},
        {"HTTP://evil.example", false},
        {"Https://LOCALHOST:8443", true},
        {"http://localhost", true},
        {"http://localhost/", true},
        {"http://localhost:", false},
        {"http://localhost:99999", false},
        {"http://localhost:80x", false},
        {"http://.localhost", false},
        {"http://evil.example/.localhost", false},
        {"http://localhost@evil.example", false},
        {"http://evil.example#@localhost", false},
        {"http://127.0.0.1", true},
        {"http://127.255.0.1:1", true},
        {"http://128.0.0.1", false},
        {"http://127.1", false},
        {"http://0x7f.0.0.1", false},
        {"http://[::1]", true},
        {"http://[::2]", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http:localhost", false},
        {"http://", false},
        {"localhost:1777", true},  // parses as the scheme "localhost", not http(s)
        {"://localhost", false},
        {"1http://localhost", false},
        {"NULL", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin), c.accepted) << c.origin;
}

}  // namespace
}  // namespace tavro::control
