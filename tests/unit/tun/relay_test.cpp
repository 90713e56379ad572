// The relay between two kernel TCP connections, by splice and by the copying path: bytes both
// ways, the half-close passed on, counts, and the end of both sides.
#include "tun/relay.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_stream_conn.hpp"

namespace tavro::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair on loopback: the first end is a blocking socket of the test's own context,
// the second lives on `ex` for the relay.
std::pair<tcp::socket, tcp::socket> Pair(asio::io_context& mine, const asio::any_io_executor& ex) {
    tcp::acceptor acc(mine, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(mine), b(ex);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    return {std::move(a), std::move(b)};
}

std::string ReadAll(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return out;
}

// An application connection and a far one, their engine-side ends joined by a relay running on
// its own thread.
struct Rig {
    asio::io_context io, mine;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    std::pair<tcp::socket, tcp::socket> appPair = Pair(mine, strand);
    std::pair<tcp::socket, tcp::socket> farPair = Pair(mine, strand);
    tcp::socket& app = appPair.first;
    tcp::socket& far = farPair.first;
    std::future<void> done;
    std::thread runner;

    void Start(RelayOptions o) {
        done = asio::co_spawn(
            strand,
            Relay(std::make_shared<net::TcpStreamConn>(std::move(appPair.second)),
                  std::make_shared<net::TcpStreamConn>(std::move(farPair.second)), std::move(o)),
            asio::use_future);
        runner = std::thread([this] { io.run(); });
    }
    // The relay ended and let go of both sides.
    void ExpectEnded() {
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    ~Rig() {
        if (runner.joinable()) {
            io.stop();
            runner.join();
        }
    }
};

class RelayTest : public ::testing::TestWithParam<bool> {};

TEST_P(RelayTest, BothWaysWithHalfCloseAndCounts) {
    Rig rig;
    std::atomic<std::size_t> up{0}, down{0};
    RelayOptions o;
    o.splice = GetParam();
    o.onUpload = [&](std::size_t n) { up += n; };
    o.onDownload = [&](std::size_t n) { down += n; };
    rig.Start(o);

    // A request larger than any buffer on the way, then the application's FIN: the far side
    // reads it whole to its end and still answers on the half-open connection.
    std::string request(3 << 20, 'q');
    for (std::size_t i = 0; i < request.size(); i += 4099) request[i] = static_cast<char>(i);
    std::thread writer([&] {
        asio::write(rig.app, asio::buffer(request));
        rig.app.shutdown(tcp::socket::shutdown_send);
    });
    EXPECT_EQ(ReadAll(rig.far), request);
    writer.join();
    const std::string answer = "answer after the request's end";
    asio::write(rig.far, asio::buffer(answer));
    rig.far.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadAll(rig.app), answer);

    rig.ExpectEnded();
    EXPECT_EQ(up.load(), request.size());
    EXPECT_EQ(down.load(), answer.size());
}

TEST_P(RelayTest, AResetOnOneSideEndsBoth) {
    Rig rig;
    RelayOptions o;
    o.splice = GetParam();
    rig.Start(o);
    rig.far.set_option(asio::socket_base::linger(true, 0));
    rig.far.close();
    std::string rest;
    boost::system::error_code ec;
    asio::read(rig.app, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    rig.ExpectEnded();
}

TEST(RelayIdle, AnIdleFlowIsEnded) {
    Rig rig;
    RelayOptions o;
    o.idleTimeout = std::chrono::milliseconds(200);
    rig.Start(o);
    EXPECT_EQ(ReadAll(rig.app), "");
    EXPECT_EQ(ReadAll(rig.far), "");
    rig.ExpectEnded();
}

INSTANTIATE_TEST_SUITE_P(SpliceAndCopy, RelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

}  // namespace
}  // namespace tavro::tun
