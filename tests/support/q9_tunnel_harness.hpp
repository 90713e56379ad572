// A fixture for tests of the whole tunnel client against the Go test server: an io context on a
// thread of its own for the client, a CA and server certificate made at run time, and helpers to
// wait for conditions and read the server's statistics.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "q9/dialer.hpp"
#include "support/q9_server.hpp"
#include "support/test_pki.hpp"
#include "support/test_util.hpp"

namespace tavro::q9::test {

class TunnelHarness : public ::testing::Test {
  protected:
    void SetUp() override {
        pki = tavro::test::MakeTestPki(dir.path(), "tunnel.test");
        thread = std::thread([this] { io.run(); });
    }

    void TearDown() override {
        // The listeners hold references into the test: silence them before closing anything.
        notes->SetAuthErrorCallback(nullptr);
        notes->SetConnectionErrorCallback(nullptr);
        notes->SetAllAddrsFailedCallback(nullptr);
        notes->SetMultipathStateChangeCallback(nullptr);
        if (onTearDown) onTearDown();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        work.reset();
        io.stop();
        thread.join();
    }

    // The server with TLS, the "dev:token" credentials and `listeners` listeners; false (with
    // skipWhy set) when it cannot run here.
    bool StartServer(std::vector<std::string> extra, int listeners = 1) {
        std::vector<std::string> args{"-cert",     pki.certFile, "-key",
                                      pki.keyFile, "-user",      "dev:token"};
        for (int i = 0; i < listeners; ++i) args.insert(args.end(), {"-listen", "127.0.0.1:0"});
        args.insert(args.end(), extra.begin(), extra.end());
        server = tavro::test::Q9ServerProcess::Start(args, &skipWhy);
        return server != nullptr;
    }

    // Dialer options on this fixture's io context, trusting the test CA, reporting to `notes`.
    DialerOptions Options() {
        DialerOptions o;
        o.executor = io.get_executor();
        o.notifications = notes;
        auto ctx = NewTunnelTlsContext(pki.caPem);
        EXPECT_TRUE(ctx);
        if (ctx) o.tls = *ctx;
        return o;
    }

    json Stats() {
        auto s = ParseJson(server->Stats());
        EXPECT_TRUE(s);
        return s ? *s : json();
    }

    template <class P>
    bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::thread thread;
    tavro::test::TempDir dir;
    tavro::test::TestPki pki;
    std::unique_ptr<tavro::test::Q9ServerProcess> server;
    std::string skipWhy;
    std::function<void()> onTearDown;  // closes what the test made, before the io stops
    std::shared_ptr<TunnelNotifications> notes = std::make_shared<TunnelNotifications>();
};

}  // namespace tavro::q9::test
