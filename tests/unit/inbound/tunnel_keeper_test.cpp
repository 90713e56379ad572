// The local proxy's tunnel: the VPN's while it runs; otherwise one of its own, built once on
// first use and closed only when it is both idle and unheld.
#include "inbound/tunnel_keeper.hpp"

#include <gtest/gtest.h>

namespace tavro::inbound {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<q9::Proxy> dummy() { return q9::NewProxy("q9wss://u:p@h", {}); }

TEST(TunnelKeeper, UsesTheVpnsProxyAndBuildsItsOwnOnlyWhenTheVpnIsOff) {
    std::shared_ptr<q9::Proxy> vpn;
    int builds = 0;
    TunnelKeeper k([&] { return vpn; }, [&]() -> Result<std::shared_ptr<q9::Proxy>> {
        ++builds;
        return dummy();
    });
    vpn = dummy();
    ASSERT_TRUE(k.Get());
    EXPECT_EQ(*k.Get(), vpn);
    EXPECT_EQ(builds, 0);

    vpn = nullptr;
    auto own = k.Get();
    ASSERT_TRUE(own);
    EXPECT_EQ(*k.Get(), *own);
    EXPECT_EQ(builds, 1);
    // The VPN coming up takes over new requests; the own one stays for the streams on it.
    vpn = dummy();
    EXPECT_EQ(*k.Get(), vpn);
    EXPECT_TRUE(k.HasOwn());
}

TEST(TunnelKeeper, ABuildFailureIsReportedAndTriedAgainNextTime) {
    int builds = 0;
    TunnelKeeper k(nullptr, [&]() -> Result<std::shared_ptr<q9::Proxy>> {
        if (++builds == 1) return fail("no active tunnel");
        return dummy();
    });
    auto first = k.Get();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message.find("no active tunnel"), std::string::npos);
    EXPECT_TRUE(k.Get());
    EXPECT_EQ(builds, 2);
}

TEST(TunnelKeeper, SweepClosesOnlyAnIdleUnheldTunnel) {
    TunnelKeeper k(nullptr, [] { return Result<std::shared_ptr<q9::Proxy>>(dummy()); }, 1min);
    auto now = std::chrono::steady_clock::now();
    auto held = *k.Get();
    k.Sweep(now + 2min);
    EXPECT_TRUE(k.HasOwn()) << "a stream still rides on it";
    held.reset();
    k.Sweep(now + 30s);
    EXPECT_TRUE(k.HasOwn()) << "used within the idle time";
    k.Sweep(now + 2min);
    EXPECT_FALSE(k.HasOwn());
}

TEST(TunnelKeeper, AfterCloseNothingIsAskedOrBuilt) {
    int asked = 0, builds = 0;
    TunnelKeeper k([&] { ++asked; return dummy(); }, [&]() -> Result<std::shared_ptr<q9::Proxy>> {
        ++builds;
        return dummy();
    });
    ASSERT_TRUE(k.Get());
    k.Close();
    EXPECT_FALSE(k.Get());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(builds, 0);
}

}  // namespace
}  // namespace tavro::inbound
