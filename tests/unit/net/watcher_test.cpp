/*
 * Drives the interface watcher with a fake interface source, so each change is set by hand. A test
 * sets the interfaces and gateways, polls, waits for the callbacks and compares the recorded
 * events with those expected. Primary and physical changes are reported separately, and the first
 * poll sets the baseline for later ones, so most tests poll once before the change they are about.
 * The last test runs the watcher's own loop on a fake clock.
 */
#include "net/watcher.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "unit/net/fake_interface_source.hpp"

namespace tavro::net {
namespace {

using testing::FakeInterfaceSource;
using testing::Iface;

// Records what callbacks saw, in the order they ran.
struct Recorder {
    // Callbacks run on other tasks than the test, and the two kinds may run at the same time, so
    // both methods take this lock.
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        // Hands over the events and leaves the list empty, so each poll is compared only with its
        // own events.
        return std::exchange(events, {});
    }
};

struct WatcherFixture : ::testing::Test {
    FakeInterfaceSource src;
    Recorder rec;
    // Declared last, so it is destroyed first, while the source and recorder it uses still exist.
    Watcher watcher{src};

    void SetUp() override {
        // Registered out of order on purpose: the event runs them by priority.
        watcher.WatchPrimaryInterfaceChange(100, [this](const Interface& i) {
            // Only this callback records address and gateway; the other two record just the name,
            // enough to show the order.
            rec.add("p100 " + i.Name + " " + i.IP + " " + i.Gateway);
        });
        watcher.WatchPrimaryInterfaceChange(
            2, [this](const Interface& i) { rec.add("p2 " + i.Name); });
        watcher.WatchPrimaryInterfaceChange(
            3, [this](const Interface& i) { rec.add("p3 " + i.Name); });
        watcher.WatchPhysicalInterfaceChange(100, [this] { rec.add("phys"); });
    }
    std::vector<std::string> poll() {
        watcher.Poll();
        // Poll only starts the callbacks; without this wait their events could land in the next
        // poll's result.
        watcher.WaitCallbacks();
        return rec.take();
    }
};

TEST_F(WatcherFixture, FirstPollReportsPrimaryAndOnlyRecordsPhysical) {
    src.Set({Iface(2, "en0", {"192.168.1.20"})}, {{"en0", "192.168.1.1"}});
    EXPECT_EQ(poll(),
              (std::vector<std::string>{"p2 en0", "p3 en0", "p100 en0 192.168.1.20 192.168.1.1"}));
    EXPECT_TRUE(poll().empty());  // nothing changed
}

TEST_F(WatcherFixture, NewAddressFiresPrimaryOnceAndPhysical) {
    src.Set({Iface(2, "en0", {"192.168.1.20"})}, {{"en0", "192.168.1.1"}});
    poll();
    src.Set({Iface(2, "en0", {"10.9.8.7"})}, {{"en0", "10.9.8.1"}});
    auto events = poll();
    // The two events run on separate tasks; within each the order is fixed.
    std::vector<std::string> primary;
    // "phys" may fall anywhere among the primary events, so it is filtered out here and counted
    // separately below.
    for (const auto& e : events) {
        if (e != "phys") primary.push_back(e);
    }
    EXPECT_EQ(primary,
              (std::vector<std::string>{"p2 en0", "p3 en0", "p100 en0 10.9.8.7 10.9.8.1"}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "phys"), 1);
}

TEST_F(WatcherFixture, GatewayChangeAloneIsAPrimaryChangeOnly) {
    src.Set({Iface(2, "en0", {"192.168.1.20"})}, {{"en0", "192.168.1.1"}});
    poll();
    // Address, name and index stay the same, so the physical list is equal and no "phys" comes.
    src.Set({Iface(2, "en0", {"192.168.1.20"})}, {{"en0", "192.168.1.254"}});
    EXPECT_EQ(poll(), (std::vector<std::string>{"p2 en0", "p3 en0",
                                                "p100 en0 192.168.1.20 192.168.1.254"}));
}

TEST_F(WatcherFixture, LosingEveryAddressThenRegainingIt) {
    src.Set({Iface(2, "en0", {"192.168.1.20"})}, {{"en0", "192.168.1.1"}});
    poll();
    src.Set({Iface(2, "en0", {})});
    EXPECT_EQ(poll(), std::vector<std::string>{"phys"});  // list became empty; no primary
    src.Set({Iface(2, "en0", {"192.168.1.20"})}, {{"en0", "192.168.1.1"}});
    // Had the empty state replaced the remembered primary or list, the return of the address would
    // fire again. Both are still those of the first poll.
    EXPECT_TRUE(poll().empty());  // same primary as last reported; empty list is not compared
}

TEST_F(WatcherFixture, InterfaceOrderAndNamesMatter) {
    src.Set({Iface(2, "eth0", {"10.0.0.2"}), Iface(3, "eth1", {"10.0.1.2"})});
    poll();
    src.Set({Iface(2, "eth0", {"10.0.0.2"}), Iface(3, "eth1", {"10.0.1.2"}),
             Iface(4, "docker0", {"172.17.0.1"})});
    EXPECT_TRUE(poll().empty());  // virtual interfaces do not count
    src.Set({Iface(2, "eth0", {"10.0.0.2"})});
    // eth0 stays first with the same values, so losing eth1 is a physical change but not a primary
    // one.
    EXPECT_EQ(poll(), std::vector<std::string>{"phys"});
}

TEST_F(WatcherFixture, FailingCallbackDoesNotStopTheRest) {
    tavro::test::ScopedLogCapture log;
    // Priority 50 puts the throwing callback between 3 and 100, so "p100" in the result shows that
    // the run went on after it.
    watcher.WatchPrimaryInterfaceChange(50,
                                        [](const Interface&) { throw std::runtime_error("bad"); });
    src.Set({Iface(2, "en0", {"192.168.1.20"})});
    // The space at the end belongs there: no gateway was set, so the last part is empty.
    EXPECT_EQ(poll(), (std::vector<std::string>{"p2 en0", "p3 en0", "p100 en0 192.168.1.20 "}));
    EXPECT_TRUE(log->Contains("bad"));
}

TEST_F(WatcherFixture, PhysicalChangeIsLogged) {
    tavro::test::ScopedLogCapture log;
    src.Set({Iface(2, "eth0", {"10.0.0.2"})});
    poll();
    // Name and address are unchanged and only the index goes from 2 to 5, so the index alone has
    // to count as a change.
    src.Set({Iface(5, "eth0", {"10.0.0.2"})});  // re-created: new index
    auto events = poll();  // the primary event (new index) runs on its own task too
    EXPECT_EQ(std::count(events.begin(), events.end(), "phys"), 1);
    EXPECT_TRUE(log->Contains("[network] 物理网络接口发生变化，触发重连"));
}

TEST(WatcherLoop, PollsEveryFiveSecondsOfClock) {
    FakeInterfaceSource src;
    src.Set({Iface(2, "en0", {"192.168.1.20"})});
    FakeClock clock;
    Watcher watcher(src, clock);
    std::atomic<int> primary{0};
    watcher.WatchPrimaryInterfaceChange(2, [&](const Interface&) { ++primary; });
    // Taken before Start, so that the loop's first sleep is sure to be counted as a new one.
    long before = clock.SleepCalls();
    watcher.Start();
    // The loop must be asleep before the clock moves; an advance made earlier would not wake it.
    ASSERT_TRUE(clock.WaitSleepCalls(before));
    ASSERT_TRUE(clock.AdvanceAndSettle(Watcher::kPollInterval));
    watcher.WaitCallbacks();
    // One report for the first state. The new address below must add exactly one more.
    EXPECT_EQ(primary.load(), 1);
    src.Set({Iface(2, "en0", {"192.168.1.21"})});
    ASSERT_TRUE(clock.AdvanceAndSettle(Watcher::kPollInterval));
    watcher.Stop();
    // Read after Stop without WaitCallbacks, so the test also needs the second callback to have
    // finished by the time Stop returns.
    EXPECT_EQ(primary.load(), 2);
}

}  // namespace
}  // namespace tavro::net
