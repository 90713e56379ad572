// The write-gathering layer under a client WebSocket: the frames on the wire stay exactly what
// the WebSocket layer made of a message, only the writes beneath them are fewer, and nothing is
// held back once a message or a control frame has been written.
#include "q9/coalescing_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace tavro::q9 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<std::uint8_t> frame(bool fin, std::uint8_t opcode, std::size_t len, bool masked) {
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
    std::uint8_t maskBit = masked ? 0x80 : 0;
    if (len < 126) {
        f.push_back(static_cast<std::uint8_t>(maskBit | len));
    } else if (len < 65536) {
        f.push_back(maskBit | 126);
        f.push_back(static_cast<std::uint8_t>(len >> 8));
        f.push_back(static_cast<std::uint8_t>(len));
    } else {
        f.push_back(maskBit | 127);
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    }
    if (masked) f.insert(f.end(), {1, 2, 3, 4});
    f.resize(f.size() + len, 0xAB);
    return f;
}

TEST(FrameBoundaryTrackerTest, FindsMessageEndsAndControlFramesWhateverTheSplit) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool boundary;
    };
    std::vector<Case> cases{
        {"short final", frame(true, 2, 10, true), true},
        {"16-bit length final", frame(true, 2, 4096, true), true},
        {"64-bit length final", frame(true, 2, 70000, true), true},
        {"first fragment", frame(false, 2, 4096, true), false},
        {"middle fragment", frame(false, 0, 4096, true), false},
        {"last fragment", frame(true, 0, 100, true), true},
        {"empty final", frame(true, 2, 0, true), true},
        {"ping", frame(true, 9, 4, true), true},
        {"pong", frame(true, 10, 0, true), true},
        {"close", frame(true, 8, 2, true), true},
        {"unmasked final", frame(true, 2, 300, false), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBoundaryTracker whole;
        EXPECT_EQ(whole.Consume(c.bytes.data(), c.bytes.size()), c.boundary);
        // Byte by byte, the boundary is seen on the frame's last byte and nowhere before it.
        FrameBoundaryTracker bytes;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            bool b = bytes.Consume(&c.bytes[i], 1);
            EXPECT_EQ(b, c.boundary && i + 1 == c.bytes.size()) << "at byte " << i;
        }
    }
    // A message in fragments with a ping between them, fed in uneven pieces, then the next
    // message's first fragment: the ping and the last fragment are the only boundaries.
    std::vector<std::uint8_t> all;
    std::vector<std::size_t> ends;
    for (auto f :
         {frame(false, 2, 4096, true), frame(true, 9, 4, true), frame(false, 0, 4096, true),
          frame(true, 0, 50, true), frame(false, 2, 200, true)}) {
        all.insert(all.end(), f.begin(), f.end());
        ends.push_back(all.size());
    }
    FrameBoundaryTracker t;
    std::vector<bool> seen;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t n = std::min<std::size_t>(777, all.size() - at);
        seen.push_back(t.Consume(all.data() + at, n));
        at += n;
    }
    std::vector<bool> want(seen.size(), false);
    want[(ends[1] - 1) / 777] = true;
    want[(ends[3] - 1) / 777] = true;
    EXPECT_EQ(seen, want);
}

// Counts the writes that reach the transport.
struct CountingStream : beast::tcp_stream {
    using beast::tcp_stream::tcp_stream;
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        ++writes;
        return beast::tcp_stream::async_write_some(b, std::forward<Token>(token));
    }
    std::size_t writes = 0;
};

struct WireFrame {
    bool fin;
    int opcode;
    std::vector<std::uint8_t> payload;  // unmasked
};

// Reads raw frames after a server-side upgrade; the server's own WebSocket layer is not used
// for reading so the fragments can be seen as they were sent.
std::vector<WireFrame> readFrames(tcp::socket& s, beast::flat_buffer& leftover, std::size_t count) {
    std::vector<std::uint8_t> in(
        static_cast<const std::uint8_t*>(leftover.data().data()),
        static_cast<const std::uint8_t*>(leftover.data().data()) + leftover.size());
    leftover.consume(leftover.size());
    std::vector<WireFrame> out;
    std::size_t pos = 0;
    auto need = [&](std::size_t n) {
        while (in.size() < pos + n) {
            std::uint8_t buf[65536];
            auto k = s.read_some(asio::buffer(buf));
            in.insert(in.end(), buf, buf + k);
        }
    };
    while (out.size() < count) {
        need(2);
        WireFrame f{(in[pos] & 0x80) != 0, in[pos] & 0x0f, {}};
        std::uint64_t len = in[pos + 1] & 0x7f;
        bool masked = (in[pos + 1] & 0x80) != 0;
        pos += 2;
        std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
        need(ext + (masked ? 4 : 0));
        if (ext) {
            len = 0;
            for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | in[pos + i];
            pos += ext;
        }
        std::uint8_t key[4] = {};
        if (masked) {
            std::memcpy(key, &in[pos], 4);
            pos += 4;
        }
        need(len);
        for (std::uint64_t i = 0; i < len; ++i) f.payload.push_back(in[pos + i] ^ key[i % 4]);
        pos += len;
        out.push_back(std::move(f));
    }
    return out;
}

TEST(CoalescingWriteStreamTest, SameFramesOnTheWireInFewerWritesWithNothingHeldBack) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto ep = acceptor.local_endpoint();

    std::vector<std::uint8_t> message(20000);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 7 + 3);

    std::vector<WireFrame> frames;
    std::string serverError;
    std::thread server([&] {
        try {
            tcp::socket s(io);
            acceptor.accept(s);
            websocket::stream<tcp::socket&> ws(s);
            beast::flat_buffer buf;
            ws.accept();
            // The message in 4096-byte fragments, then a ping, then a small whole message.
            frames = readFrames(s, buf, 5 + 1 + 1);
        } catch (const std::exception& e) {
            serverError = e.what();
        }
    });

    using Ws = websocket::stream<CoalescingWriteStream<CountingStream>>;
    Ws ws(io.get_executor());
    std::vector<std::size_t> writesAfter;
    std::vector<std::size_t> heldAfter;
    std::string clientError;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
            auto& counting = ws.next_layer().next_layer();
            auto [cec] = co_await counting.async_connect(ep, kAwait);
            if (cec) {
                clientError = cec.message();
                co_return;
            }
            ws.auto_fragment(true);
            ws.write_buffer_bytes(4096);
            ws.binary(true);
            auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", kAwait);
            if (hec) {
                clientError = hec.message();
                co_return;
            }
            ws.next_layer().StartFraming(64 * 1024);
            writesAfter.push_back(counting.writes);
            auto [w1, n1] = co_await ws.async_write(asio::buffer(message), kAwait);
            writesAfter.push_back(counting.writes);
            heldAfter.push_back(ws.next_layer().Held());
            auto [pec] = co_await ws.async_ping("p", kAwait);
            writesAfter.push_back(counting.writes);
            heldAfter.push_back(ws.next_layer().Held());
            auto [w2, n2] = co_await ws.async_write(asio::buffer("end", 3), kAwait);
            writesAfter.push_back(counting.writes);
            heldAfter.push_back(ws.next_layer().Held());
            if (w1 || pec || w2) clientError = "write failed";
        },
        asio::detached);
    io.run_for(10s);
    server.join();
    ASSERT_EQ(clientError, "");
    ASSERT_EQ(serverError, "");

    ASSERT_EQ(frames.size(), 7u);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].opcode, i == 0 ? 2 : 0);
        EXPECT_EQ(frames[i].fin, i == 4);
        EXPECT_EQ(frames[i].payload.size(), i == 4 ? 20000u - 4 * 4096 : 4096u);
        joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(joined, message);
    EXPECT_EQ(frames[5].opcode, 9);
    EXPECT_EQ(std::string(frames[5].payload.begin(), frames[5].payload.end()), "p");
    EXPECT_EQ(frames[6].opcode, 2);
    EXPECT_TRUE(frames[6].fin);

    ASSERT_EQ(writesAfter.size(), 4u);
    // Five fragments, one write to the transport (a short write would add one more).
    EXPECT_LE(writesAfter[1] - writesAfter[0], 2u);
    EXPECT_EQ(writesAfter[2] - writesAfter[1], 1u);
    EXPECT_EQ(writesAfter[3] - writesAfter[2], 1u);
    EXPECT_EQ(heldAfter, (std::vector<std::size_t>{0, 0, 0}));
}

}  // namespace
}  // namespace tavro::q9
