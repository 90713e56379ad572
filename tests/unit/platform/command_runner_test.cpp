// The real runner: arguments reach the program unparsed, and standard input arrives whole even
// when it is larger than a pipe holds and the program answers while it reads.
#include "platform/command_runner.hpp"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(PosixCommandRunner, ArgumentsAndInputReachNoShell) {
    PosixCommandRunner runner;
    auto r = runner.Run("printf", {"%s|", "a b", "$(echo x);\n"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->output, "a b|$(echo x);\n|");

    // Without input the program reads end of file at once.
    r = runner.Run("cat", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "");

    // 300 KiB: far more than a pipe buffers, echoed back while it is still being written.
    std::string big;
    for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
    for (const std::string& input : {std::string(), std::string("open\nquit\n"), big}) {
        auto c = runner.RunWithInput("cat", {}, input);
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(c->exitStatus, 0);
        EXPECT_EQ(c->output, input);
    }

    // A program that ends without reading its input: its status and output still come back.
    auto early = runner.RunWithInput("sh", {"-c", "echo gone; exit 3"}, big);
    ASSERT_TRUE(early) << early.error().message;
    EXPECT_EQ(early->exitStatus, 3);
    EXPECT_EQ(early->output, "gone\n");

    EXPECT_FALSE(runner.RunWithInput("/nonexistent/tool", {}, "x"));
}

TEST(FakeCommandRunner, RecordsInput) {
    FakeCommandRunner fake;
    fake.Expect("scutil", CommandResult{0, "ok"});
    auto r = fake.RunWithInput("scutil", {}, "open\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "ok");
    fake.Run("route", {"-n"});
    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].input, "open\n");
    EXPECT_EQ(calls[1].input, "");
}

}  // namespace
}  // namespace tavro::platform
