#include "control/access.hpp"

#include <gtest/gtest.h>

namespace tavro::control {
namespace {

TEST(LocalNetworkSource, RangeEdgesAndMappedAddresses) {
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.168.0.1", true},
        {"192.167.255.255", false},
        {"192.169.0.0", false},
        {"169.254.1.1", true},
        {"169.255.0.1", false},
        {"100.64.0.1", false},
        {"203.0.113.7", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"::1", true},
        {"::", false},
        {"fc00::1", true},
        {"fdff:ffff::1", true},
        {"fbff::1", false},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.2", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:203.0.113.7", false},
        {"64:ff9b::c0a8:0101", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLocalNetworkSource(boost::asio::ip::make_address(c.address)), c.local)
            << c.address;
    }
}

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
