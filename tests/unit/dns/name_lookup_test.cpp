// A name looked up through the virtual resolver's side (what the local proxy does for DIRECT
// names), against a real dnsmasq as the direct upstream.
#include "dns/name_lookup.hpp"

#include "resolver_fixture.hpp"

namespace tavro::dns {
namespace {

using testing::Dnsmasq;
using testing::ResolverHarness;
using testing::RulesInForce;

TEST(NameLookup, DirectNamesAreAnsweredByTheDirectUpstreamAndLearned) {
    RulesInForce rules;
    Dnsmasq dnsmasq("10.1.2.3 direct.test\nfd00::7 six.test\n");
    ResolverHarness h;
    h.Start(dnsmasq.Endpoint());
    auto text = [](const Result<std::vector<boost::asio::ip::address>>& r) {
        std::vector<std::string> out;
        if (r) {
            for (const auto& a : *r) out.push_back(a.to_string());
        }
        return out;
    };
    auto v4 = h.Run(LookupName(h.manager, "direct.test"));
    EXPECT_EQ(text(v4), std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(rules::Explain("10.1.2.3").section, rules::kLearnedDirect);
    // Only IPv6: asked for once there is no IPv4 address.
    EXPECT_EQ(text(h.Run(LookupName(h.manager, "six.test"))), std::vector<std::string>{"fd00::7"});
    auto none = h.Run(LookupName(h.manager, "missing.test"));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("missing.test"), std::string::npos) << none.error().message;
}

}  // namespace
}  // namespace tavro::dns
