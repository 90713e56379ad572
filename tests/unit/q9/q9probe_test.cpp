// q9probe, the operators' tunnel client, run as a process against the Go test server.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/q9_peers.hpp"
#include "support/q9_server.hpp"
#include "support/test_pki.hpp"
#include "support/test_util.hpp"

namespace tavro::q9 {
namespace {

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

class Q9ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override { pki = tavro::test::MakeTestPki(dir.path(), "tunnel.test"); }

    bool StartServer(std::vector<std::string> extra) {
        std::vector<std::string> args{"-cert",     pki.certFile, "-key",
                                      pki.keyFile, "-user",      "dev:token"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = tavro::test::Q9ServerProcess::Start(args, &skipWhy);
        return server != nullptr;
    }

    std::string Url() const {
        return "q9wss://dev:token@tunnel.test:" + std::to_string(server->ListenPort());
    }

    // Runs q9probe through the shell with `input` on standard input.
    ProbeRun Probe(const std::string& args, const std::string& input, const std::string& env = "") {
        auto in = dir.path() / "in", out = dir.path() / "out", err = dir.path() / "err";
        std::ofstream(in) << input;
        auto cmd = fmt::format("{} timeout 60 {} --addr 127.0.0.1:{} {} <{} >{} 2>{}", env,
                               TAVRO_Q9PROBE_BINARY, server->ListenPort(), args, in.string(),
                               out.string(), err.string());
        ProbeRun r;
        int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::stringstream o, e;
        o << std::ifstream(out).rdbuf();
        e << std::ifstream(err).rdbuf();
        r.out = o.str();
        r.err = e.str();
        return r;
    }

    tavro::test::TempDir dir;
    tavro::test::TestPki pki;
    std::unique_ptr<tavro::test::Q9ServerProcess> server;
    std::string skipWhy;
};

TEST_F(Q9ProbeTest, ConnectRelaysStandardInputAndOutput) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    test::EchoServer echo;
    std::string input;
    for (int i = 0; i < 5000; ++i) input += "line " + std::to_string(i) + "\n";
    auto r =
        Probe(fmt::format("--tunnel {} --ca {} --stats connect {}", Url(), pki.caFile, echo.Addr()),
              input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, input);
    EXPECT_NE(r.err.find("path#0"), std::string::npos) << r.err;
}

TEST_F(Q9ProbeTest, UdpSendsALineAsADatagramAndPrintsReplies) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    test::UdpEchoServer echo;
    // The service's own CA setting is honoured: no --ca here.
    auto r = Probe(fmt::format("--tunnel {} udp {}", Url(), echo.Addr()), "a\nbb\nccc\n",
                   "Q9_ZARUDADER_CA=" + pki.caFile);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "re:a\nre:bb\nre:ccc\n");
}

TEST_F(Q9ProbeTest, ParallelStreamsReportThroughput) {
    if (!StartServer({})) GTEST_SKIP() << skipWhy;
    test::EchoServer echo;
    auto r = Probe(fmt::format("--tunnel {} --ca {} --streams 4 --bytes 300000 connect {}", Url(),
                               pki.caFile, echo.Addr()),
                   "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4 streams x 300000 bytes echoed"), std::string::npos) << r.out;
}

TEST_F(Q9ProbeTest, ErrorsAreTheClientsTextsWithAFailingStatus) {
    if (!StartServer({"-refuse", "127.0.0.1:9=5"})) GTEST_SKIP() << skipWhy;
    struct Case {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {fmt::format("--tunnel {} --ca {} connect 127.0.0.1:9", Url(), pki.caFile), 1,
         "q9probe: socks5 connect failed: socks5 connect failed: 5"},
        // Without the test CA the server is not trusted.
        {fmt::format("--tunnel {} connect 127.0.0.1:9", Url()), 1,
         "q9probe: get session failed: all 1 addresses failed, last error: websocket upgrade "
         "failed: tls:"},
        {fmt::format("--tunnel {} --ca {} connect nowhere", Url(), pki.caFile), 2,
         "invalid target"},
        {"connect 127.0.0.1:9", 2, "usage: q9probe"},
    };
    for (const auto& c : cases) {
        auto r = Probe(c.args, "");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    }
}

}  // namespace
}  // namespace tavro::q9
