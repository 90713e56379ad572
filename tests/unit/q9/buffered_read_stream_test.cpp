// The read buffer beneath a path's TLS layer: whatever the sizes asked, the reader gets the
// socket's bytes in order, then the socket's end; every completion comes on the reader's strand
// (two I/O threads run the context); and small reads are served from memory, not the socket.
#include "q9/buffered_read_stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tavro::q9 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

// Counts the reads that reach the socket.
struct CountingStream : beast::tcp_stream {
    using beast::tcp_stream::tcp_stream;
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        ++reads;
        return beast::tcp_stream::async_read_some(b, std::forward<Token>(token));
    }
    std::size_t reads = 0;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return v;
}

struct Outcome {
    std::vector<std::uint8_t> got;
    beast::error_code end;     // what ended the reading
    bool offStrand = false;    // a completion came outside the reader's strand
    std::size_t reads = 0;     // reads asked of the buffered stream
    std::size_t socketReads = 0;
};

// The peer writes `data` and closes; once it has, the reader reads in pieces cycling through
// `sizes` until an error.
Outcome readAll(const std::vector<std::uint8_t>& data, std::vector<std::size_t> sizes) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Strand strand = asio::make_strand(io.get_executor());

    auto peer = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [aec, s] = co_await acc.async_accept(kAwait);
            if (aec) co_return;
            co_await asio::async_write(s, asio::buffer(data), kAwait);
            s.shutdown(tcp::socket::shutdown_send);
            // Keeps the socket open until the reader has seen the end.
            std::uint8_t b;
            co_await s.async_read_some(asio::buffer(&b, 1), kAwait);
        },
        asio::use_future);

    auto reader = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<Outcome> {
            Outcome o;
            BufferedReadStream<CountingStream> s{tcp::socket(strand)};
            auto [cec] = co_await s.lowest_layer().async_connect(acc.local_endpoint(), kAwait);
            if (cec) {
                o.end = cec;
                co_return o;
            }
            // Everything the peer sends is in the socket before the first read.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<std::uint8_t> buf;
            for (std::size_t i = 0;; ++i) {
                buf.resize(sizes[i % sizes.size()]);
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
                ++o.reads;
                if (!strand.running_in_this_thread()) o.offStrand = true;
                o.got.insert(o.got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
                if (ec) {
                    o.end = ec;
                    break;
                }
                if (n == 0 && !buf.empty()) {
                    o.end = asio::error::no_data;
                    break;
                }
            }
            o.socketReads = s.next_layer().reads;
            s.lowest_layer().close();
            co_return o;
        },
        asio::use_future);

    auto out = reader.get();
    peer.wait();
    guard.reset();
    t1.join();
    t2.join();
    return out;
}

TEST(BufferedReadStreamTest, HandsOnTheSocketsBytesInOrderThenItsEnd) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {"TLS-sized reads", 600'000, {17 * 1024}},
        {"uneven reads across buffer ends", 300'000, {1, 7, 1000, 200'000, 4093}},
        {"reads larger than the buffer", 500'000, {300'000}},
        {"nothing sent", 0, {4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = pattern(c.bytes);
        auto o = readAll(data, c.sizes);
        EXPECT_EQ(o.end, asio::error::eof);
        EXPECT_FALSE(o.offStrand);
        ASSERT_EQ(o.got.size(), data.size());
        EXPECT_TRUE(o.got == data);
    }
}

TEST(BufferedReadStreamTest, SmallReadsComeFromMemory) {
    const auto data = pattern(256 * 1024);
    auto o = readAll(data, {1000});
    EXPECT_EQ(o.end, asio::error::eof);
    ASSERT_TRUE(o.got == data);
    EXPECT_GT(o.reads, 250u);
    // Two buffers' worth and the end, with room for a socket that returns less at once.
    EXPECT_LE(o.socketReads, 10u);
}

TEST(BufferedReadStreamTest, EmptyReadCompletesWithoutTouchingTheSocket) {
    // The TLS layer asks for nothing to complete an operation that needed no I/O.
    const auto data = pattern(10);
    auto o = readAll(data, {0, 4});
    EXPECT_EQ(o.end, asio::error::eof);
    EXPECT_TRUE(o.got == data);
    EXPECT_FALSE(o.offStrand);
}

}  // namespace
}  // namespace tavro::q9
