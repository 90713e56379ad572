/*
 * Checks the list of live network flows. Adding a flow returns a shared handle through which its
 * route and byte counts are set, and the flow stays listed until that handle is released.
 * Snapshots copy out the current state and take host names from a lookup function given to the
 * registry. Closing by id calls the function supplied with the flow, which may end it at once or
 * later. The last tests cover a handle that outlives the registry and use from several threads.
 */
#include "tun/connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::tun {
namespace {

TEST(TunConnectionRegistryTest, ListsFlowsUntilTheirHandlesGo) {
    // The lookup returns an empty string for an address it has no name for, and the snapshot shows
    // that as an empty host.
    ConnectionRegistry reg([](std::string_view ip) {
        return ip == "93.184.216.34" ? std::string("example.com") : std::string();
    });
    auto before = std::chrono::system_clock::now();
    auto a = reg.Add("tcp", "198.18.0.1:50000", "93.184.216.34:443", [] {});
    auto b = reg.Add("udp", "[fd00::1]:5353", "[2001:db8::53]:53", [] {});
    a->SetRoute("PROXY", "DOMAIN-SUFFIX,example.com");
    a->AddUpload(100);
    a->AddUpload(20);
    a->AddDownload(4000);

    auto list = reg.Snapshot();
    ASSERT_EQ(list.size(), 2u);
    const auto& c = list[0];
    EXPECT_EQ(c.id, a->Id());
    EXPECT_EQ(c.network, "tcp");
    EXPECT_EQ(c.source, "198.18.0.1:50000");
    EXPECT_EQ(c.destination, "93.184.216.34:443");
    EXPECT_EQ(c.host, "example.com");
    EXPECT_EQ(c.target, "PROXY");
    EXPECT_EQ(c.rule, "DOMAIN-SUFFIX,example.com");
    EXPECT_EQ(c.upload, 120u);
    EXPECT_EQ(c.download, 4000u);
    EXPECT_GE(c.start, before);
    // Still dialing: no route yet, no name known.
    EXPECT_EQ(list[1].id, b->Id());
    // A flow is listed as soon as it is added, so a reader must expect an empty target and rule
    // until SetRoute is called.
    EXPECT_EQ(list[1].target, "");
    EXPECT_EQ(list[1].rule, "");
    EXPECT_EQ(list[1].host, "");

    auto aId = a->Id();
    // This was the only handle to the flow, so letting it go is what removes the entry; there is
    // no separate call for that.
    a.reset();
    EXPECT_EQ(reg.size(), 1u);
    ASSERT_EQ(reg.Snapshot().size(), 1u);
    EXPECT_EQ(reg.Snapshot()[0].id, b->Id());
    // An id whose flow has gone is refused, so a late request to close it is harmless and reports
    // false.
    EXPECT_FALSE(reg.Close(aId));
    // Ids are never handed out again, even after their flow left.
    auto c2 = reg.Add("icmp", "198.18.0.1:0", "1.1.1.1:0", [] {});
    EXPECT_GT(c2->Id(), b->Id());
    EXPECT_NE(c2->Id(), aId);
}

TEST(TunConnectionRegistryTest, NameLookupGetsTheBareAddress) {
    // The port and the square brackets are stripped before the lookup. The third row has colons
    // but no port: cutting at its last colon would leave a wrong address.
    struct Case {
        const char* destination;
        const char* ip;
    } cases[] = {
        {"1.2.3.4:80", "1.2.3.4"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"1.2.3.4", "1.2.3.4"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        ConnectionRegistry reg([&](std::string_view ip) {
            asked.emplace_back(ip);
            return std::string();
        });
        auto e = reg.Add("tcp", "198.18.0.1:1", c.destination, [] {});
        // Checked before asked[0] is read. Only the first lookup is compared, so further lookups
        // of the same flow are allowed.
        ASSERT_FALSE(asked.empty()) << c.destination;
        EXPECT_EQ(asked[0], c.ip) << c.destination;
    }
}

TEST(TunConnectionRegistryTest, NameLearnedAfterTheFlowStartedShowsLater) {
    std::mutex mu;
    std::string known;
    ConnectionRegistry reg([&](std::string_view) {
        std::lock_guard lk(mu);
        return known;
    });
    auto e = reg.Add("tcp", "198.18.0.1:1", "1.2.3.4:80", [] {});
    EXPECT_EQ(reg.Snapshot()[0].host, "");
    {
        std::lock_guard lk(mu);
        known = "late.example";
    }
    // The flow was added before the name was known and nothing was called on its handle since, so
    // the host can't be fixed for good when the flow is added.
    EXPECT_EQ(reg.Snapshot()[0].host, "late.example");
}

TEST(TunConnectionRegistryTest, CloseCallsTheCloserOnceAndMayEndTheFlowAtOnce) {
    ConnectionRegistry reg;
    int calls = 0;
    // Declared before Add because the closer captures it by reference and resets it; the handle is
    // assigned only when Add returns.
    std::shared_ptr<ConnectionRegistry::Entry> e;
    // The closer ends the flow right away: its entry leaves the list from inside Close.
    e = reg.Add("tcp", "198.18.0.1:1", "1.2.3.4:80", [&] {
        ++calls;
        e.reset();
    });
    auto other = reg.Add("tcp", "198.18.0.1:2", "1.2.3.4:80", [] {});
    auto id = e->Id();
    EXPECT_TRUE(reg.Close(id));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(e, nullptr);
    // The first Close already removed the entry, so the id is unknown now and the closer doesn't
    // run again.
    EXPECT_FALSE(reg.Close(id));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reg.size(), 1u);

    // A flow that takes its time to end stays listed and is asked only once.
    int slowCalls = 0;
    auto slow = reg.Add("tcp", "198.18.0.1:3", "1.2.3.4:80", [&] { ++slowCalls; });
    EXPECT_TRUE(reg.Close(slow->Id()));
    // The second request still returns true, because the flow is listed, but the closer is not
    // called again. True therefore means that the flow was found, not that it has ended.
    EXPECT_TRUE(reg.Close(slow->Id()));
    EXPECT_EQ(slowCalls, 1);
    EXPECT_EQ(reg.size(), 2u);
}

TEST(TunConnectionRegistryTest, HandleMayOutliveTheRegistry) {
    auto reg = std::make_unique<ConnectionRegistry>();
    auto e = reg->Add("udp", "198.18.0.1:1", "1.2.3.4:53", [] {});
    // The registry goes first while a flow still holds its handle. Counting, setting a route and
    // releasing the handle must all work without it.
    reg.reset();
    e->AddUpload(1);
    e->SetRoute("DIRECT", "MATCH");
    e.reset();
}

// Flows start, count and end on several threads while snapshots are taken: every byte is counted
// and every finished flow is gone.
TEST(TunConnectionRegistryTest, CountsFromSeveralThreads) {
    ConnectionRegistry reg;
    constexpr int kThreads = 4, kFlows = 50, kBumps = 200;
    std::atomic<bool> done{false};
    // Takes snapshots for as long as the workers run and checks that ids rise strictly, so a list
    // taken in the middle of changes is still ordered and has no duplicates.
    std::thread reader([&] {
        while (!done) {
            auto list = reg.Snapshot();
            for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);
        }
    });
    // Filled before the workers start and not changed afterwards, so they can read the vector
    // without a lock; only the entries behind its pointers are updated concurrently.
    std::vector<std::shared_ptr<ConnectionRegistry::Entry>> shared;
    for (int i = 0; i < 3; ++i) {
        shared.push_back(reg.Add("tcp", "198.18.0.1:" + std::to_string(i), "1.2.3.4:80", [] {}));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int f = 0; f < kFlows; ++f) {
                auto own = reg.Add("udp", "198.18.0.1:9", "1.2.3.4:53", [] {});
                for (int b = 0; b < kBumps; ++b) {
                    own->AddUpload(1);
                    for (auto& s : shared) {
                        s->AddUpload(1);
                        s->AddDownload(2);
                    }
                }
                // The closer does nothing, so the flow leaves the list when own goes out of scope
                // at the end of this round.
                reg.Close(own->Id());
            }
        });
    }
    for (auto& w : workers) w.join();
    // Set only after all workers have been joined, so snapshots are taken during the whole of
    // their work.
    done = true;
    reader.join();

    auto list = reg.Snapshot();
    // Only the three shared flows remain; the 4 * 50 = 200 short-lived ones must be gone.
    ASSERT_EQ(list.size(), shared.size());
    for (const auto& c : list) {
        // Each shared flow gets one upload byte per bump: 4 * 50 * 200 = 40,000, and twice that,
        // 80,000, for download. A lost update would leave the sum short.
        EXPECT_EQ(c.upload, std::uint64_t(kThreads) * kFlows * kBumps) << c.id;
        EXPECT_EQ(c.download, 2 * std::uint64_t(kThreads) * kFlows * kBumps) << c.id;
    }
}

}  // namespace
}  // namespace tavro::tun
