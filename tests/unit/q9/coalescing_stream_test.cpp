// The write-gathering layer under a client WebSocket: the frames on the wire stay exactly what
// the WebSocket layer made of a message, only the writes beneath them are fewer, and nothing is
// held back once a message or a control frame has been written.
#include "q9/coalescing_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <map>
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

#include "q9/ws_path.hpp"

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

using Ws = websocket::stream<CoalescingWriteStream<CountingStream>>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Upgrades a client over the layer against a loopback server, runs `body` with it (framing
// started), and returns the first `count` raw frames the server received.
std::vector<WireFrame> exchange(std::size_t count,
                                std::function<asio::awaitable<std::string>(Ws&)> body) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto ep = acceptor.local_endpoint();
    std::vector<WireFrame> frames;
    std::string serverError;
    std::thread server([&] {
        try {
            tcp::socket s(io);
            acceptor.accept(s);
            websocket::stream<tcp::socket&> ws(s);
            beast::flat_buffer buf;
            ws.accept();
            frames = readFrames(s, buf, count);
        } catch (const std::exception& e) {
            serverError = e.what();
        }
    });
    Ws ws(io.get_executor());
    std::string clientError = "did not finish";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [cec] = co_await ws.next_layer().next_layer().async_connect(ep, kAwait);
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
            clientError = co_await body(ws);
        },
        asio::detached);
    io.run_for(10s);
    server.join();
    EXPECT_EQ(clientError, "");
    EXPECT_EQ(serverError, "");
    return frames;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// Checks frames[first..) hold `message` in fragments of `fragment` bytes; returns the index
// after them.
std::size_t expectMessage(const std::vector<WireFrame>& frames, std::size_t first,
                          const std::vector<std::uint8_t>& message, std::size_t fragment) {
    std::vector<std::uint8_t> joined;
    std::size_t i = first;
    for (;; ++i) {
        if (i >= frames.size()) {
            ADD_FAILURE() << "message incomplete";
            return i;
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].opcode, i == first ? 2 : 0);
        joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
        EXPECT_EQ(frames[i].payload.size(),
                  frames[i].fin ? message.size() - (i - first) * fragment : fragment);
        if (frames[i].fin) break;
    }
    EXPECT_EQ(joined, message);
    return i + 1;
}

TEST(CoalescingWriteStreamTest, SameFramesOnTheWireInFewerWritesWithNothingHeldBack) {
    const auto message = pattern(20000);
    std::vector<std::size_t> writesAfter, heldAfter;
    auto frames = exchange(7, [&](Ws& ws) -> asio::awaitable<std::string> {
        auto& counting = ws.next_layer().next_layer();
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
        co_return (w1 || pec || w2) ? "write failed" : "";
    });
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(expectMessage(frames, 0, message, 4096), 5u);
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

TEST(CoalescingWriteStreamTest, MessagesFramedBelowTheWebSocketLayerInterleaveOnlyWhole) {
    const auto big = pattern(10000), huge = pattern(70000);
    const std::vector<std::uint8_t> empty;
    // A ping and two messages started together: each waits for the other's write, so the
    // frames of one message are never split by the other's.
    auto frames = exchange(1 + 3 + 1 + 1, [&](Ws& ws) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto ping = asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<bool> {
                auto [ec] = co_await ws.async_ping("x", kAwait);
                co_return !ec;
            },
            asio::use_awaitable);
        auto [e1, n1] = co_await ws.next_layer().async_write_message(big, 4096, kAwait);
        auto [e2, n2] = co_await ws.next_layer().async_write_message(empty, 4096, kAwait);
        auto [e3, n3] = co_await ws.next_layer().async_write_message(huge, 1 << 20, kAwait);
        bool pinged = co_await std::move(ping);
        if (e1 || e2 || e3 || !pinged) co_return "write failed";
        if (n1 != big.size() || n3 != huge.size()) co_return "short count";
        co_return "";
    });
    ASSERT_EQ(frames.size(), 6u);
    std::size_t i = 0;
    if (frames[0].opcode == 9) ++i;
    i = expectMessage(frames, i, big, 4096);
    if (i < frames.size() && frames[i].opcode == 9) ++i;
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(frames[i].opcode, 2);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].payload.empty());
    // 70000 bytes in one fragment needs the 64-bit length form.
    i = expectMessage(frames, i + 1, huge, 1 << 20);
    EXPECT_EQ(i, frames[5].opcode == 9 ? 5u : 6u);
}

// A message given as header and payload arrives as the two joined, whatever the seam: the
// masking key's position runs on across it, and fragments may start in one part and end in
// the other.
TEST(CoalescingWriteStreamTest, TwoPartMessagesArriveJoined) {
    const auto all = pattern(12000);
    const std::vector<std::size_t> seams = {0, 3, 8, 4097, 12000};
    const std::size_t perMessage = (all.size() + 4095) / 4096;
    auto frames = exchange(seams.size() * perMessage, [&](Ws& ws) -> asio::awaitable<std::string> {
        for (auto seam : seams) {
            std::span<const std::uint8_t> head(all.data(), seam);
            std::span<const std::uint8_t> body(all.data() + seam, all.size() - seam);
            auto [ec, n] = co_await ws.next_layer().async_write_message(head, body, 4096, kAwait);
            if (ec) co_return "write failed";
            if (n != all.size()) co_return "short count";
        }
        co_return "";
    });
    std::size_t i = 0;
    for (std::size_t m = 0; m < seams.size(); ++m) i = expectMessage(frames, i, all, 4096);
    EXPECT_EQ(i, frames.size());
}

// ---- the path's own frame reader (used when compression is off)

std::vector<std::uint8_t> serverFrame(bool fin, std::uint8_t opcode, std::string_view payload,
                                      std::uint8_t firstByteExtra = 0, bool masked = false) {
    std::vector<std::uint8_t> f{
        static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode | firstByteExtra)};
    std::uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<std::uint8_t>(maskBit | payload.size()));
    } else {
        f.push_back(maskBit | 126);
        f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    if (masked) f.insert(f.end(), {0, 0, 0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::string acceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
    unsigned char out[64] = {};
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A scripted plain WebSocket server: answers the upgrade by hand and sends `script` in the same
// write as the 101 response, so the frames arrive together with the end of the HTTP header.
// Then collects `expectFrames` frames the client sends.
struct ScriptedServer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    std::vector<WireFrame> received;
    std::string error;

    ScriptedServer(std::vector<std::uint8_t> script, std::size_t expectFrames) {
        thread = std::thread([this, script = std::move(script), expectFrames] {
            try {
                tcp::socket s(io);
                acceptor.accept(s);
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    char buf[1024];
                    req.append(buf, s.read_some(asio::buffer(buf)));
                }
                auto at = req.find("Sec-WebSocket-Key: ");
                auto key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
                std::string head =
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                    acceptKey(key) + "\r\n\r\n";
                std::vector<std::uint8_t> out(head.begin(), head.end());
                out.insert(out.end(), script.begin(), script.end());
                asio::write(s, asio::buffer(out));
                beast::flat_buffer none;
                received = readFrames(s, none, expectFrames);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
    }
    ~ScriptedServer() {
        if (thread.joinable()) thread.join();
    }
    std::string addr() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
};

// Opens a path to the server and reads messages until an error; returns them and the error.
std::pair<std::vector<std::string>, std::string> readAll(ScriptedServer& server) {
    asio::io_context io;
    auto strand = asio::make_strand(io.get_executor());
    std::vector<std::string> messages;
    std::string error = "did not finish";
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            PathOptions opts;
            auto path = co_await createWebSocketConn(strand, parseURL("q9ws://tunnel.test"),
                                                     server.addr(), "", opts);
            if (!path) {
                error = path.error().message;
                co_return;
            }
            for (;;) {
                auto m = co_await (*path)->ReadMessage();
                if (!m) {
                    error = m.error().message;
                    break;
                }
                messages.emplace_back(m->begin(), m->end());
            }
            (*path)->Close();
        },
        asio::detached);
    io.run_for(10s);
    return {messages, error};
}

TEST(PathFrameReaderTest, ReadsFramesBehindTheUpgradeAndAnswersControlFrames) {
    std::vector<std::uint8_t> script;
    auto add = [&](std::vector<std::uint8_t> f) {
        script.insert(script.end(), f.begin(), f.end());
    };
    // A fragmented message with a ping and an unsolicited pong between its fragments, a
    // message whose 16-bit length form spans the read buffer, then the server's close.
    add(serverFrame(false, 2, "frag"));
    add(serverFrame(true, 9, "are you there"));
    add(serverFrame(true, 10, "nobody asked"));
    add(serverFrame(false, 0, "men"));
    add(serverFrame(true, 0, "ted"));
    std::string big(40000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    for (std::size_t off = 0; off < big.size(); off += 4096)
        add(serverFrame(off + 4096 >= big.size(), off == 0 ? 2 : 0,
                        std::string_view(big).substr(off, 4096)));
    add(serverFrame(true, 8, std::string("\x03\xe8", 2) + "bye"));
    ScriptedServer server(script, 2);
    auto [messages, error] = readAll(server);
    server.thread.join();
    ASSERT_EQ(server.error, "");
    EXPECT_EQ(messages, (std::vector<std::string>{"fragmented", big}));
    EXPECT_EQ(error, kPathEOF);
    // The ping was answered with its payload, and the close with the server's own code (the
    // pong goes out beside the reader, so the order of the two is open).
    std::map<int, std::string> answers;
    for (auto& f : server.received)
        answers[f.opcode] = std::string(f.payload.begin(), f.payload.end());
    EXPECT_EQ(answers, (std::map<int, std::string>{{8, "\x03\xe8"}, {10, "are you there"}}));
}

TEST(PathFrameReaderTest, RefusesFramesNoServerMaySend) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        const char* error;
    };
    std::vector<Case> cases{
        {"masked", serverFrame(true, 2, "abc", 0, true), "websocket: masked frame from the server"},
        {"reserved bit", serverFrame(true, 2, "abc", 0x40),
         "websocket: reserved bits set without an extension"},
        {"continuation first", serverFrame(true, 0, "abc"),
         "websocket: continuation frame outside a message"},
        {"unknown opcode", serverFrame(true, 3, "abc"), "websocket: unknown opcode"},
        {"fragmented ping", serverFrame(false, 9, "abc"), "websocket: fragmented control frame"},
        {"long ping", serverFrame(true, 9, std::string(126, 'p')),
         "websocket: control frame longer than 125 bytes"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good message first: the bad frame fails the read after it, not the path's start.
        auto script = serverFrame(true, 2, "ok");
        script.insert(script.end(), c.frame.begin(), c.frame.end());
        ScriptedServer server(script, 0);
        auto [messages, error] = readAll(server);
        EXPECT_EQ(messages, (std::vector<std::string>{"ok"}));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace tavro::q9
