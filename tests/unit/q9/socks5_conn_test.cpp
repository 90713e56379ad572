// The SOCKS5 exchange, the UDP association and the datagram endpoint on a multiplexer stream,
// against a scripted peer: the test feeds the server's frames and checks the client's frames.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "q9/socks5_conn.hpp"
#include "q9/udp_adapter.hpp"
#include "support/q9_mux_harness.hpp"
#include "support/test_util.hpp"
#include "unit/q9/hex.hpp"

namespace tavro::q9 {
namespace {

using test::Bytes;
using test::Cat;
using test::Frame;
using test::Hex;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Frames as the peer sends them on the first stream (id 3).
std::vector<std::uint8_t> Psh(std::span<const std::uint8_t> payload) {
    // The encoder's result is dereferenced unchecked, so callers must pass a payload that it
    // accepts.
    return *EncodeFrame(Cmd::PSH, 3, payload);
}
std::vector<std::uint8_t> Psh(std::string_view hex) {
    return Psh(Hex(hex));
}

// A FIN has no payload, so these eight header bytes are the whole frame, with stream id 3 stored
// low byte first. Tests compare it with written frames as a unit.
const auto kFin3 = Hex("01 01 00 00 03 00 00 00");
// "8.8.8.8" port 53 as the client names it.
const auto kUdpHeader8888 = Hex("00 00 00 03 07 38 2E 38 2E 38 2E 38 00 35");
const auto kReplyOkV4 = Hex("05 00 00 01 7F 00 00 01 04 38");

// The helpers are tied to stream id 3, the first one a fresh session opens. A test that opens a
// second stream has to encode that stream's frames itself.
class Socks5ConnTest : public test::MuxHarness {
  protected:
    // Opens the first stream (id 3), so frames fed for it afterwards are kept.
    asio::awaitable<std::shared_ptr<MuxStream>> Open() {
        auto st = co_await session->OpenStream();
        // EXPECT is used in coroutines because the ASSERT macros leave with a plain return, which
        // a coroutine can't contain. The failure is therefore recorded here and callers have to
        // test for null.
        EXPECT_TRUE(st);
        co_return st ? *st : nullptr;
    }
    // Payloads of the PSH frames the client wrote, in order.
    std::vector<std::vector<std::uint8_t>> Pushed() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& f : transport->Written()) {
            // The size check comes first because f[1], the command byte, may only be read from a
            // frame that has a full header. Frames with other commands, such as FIN, are passed
            // over, so indexes into the result count data frames only.
            if (f.size() >= kFrameHeaderSize && f[1] == static_cast<std::uint8_t>(Cmd::PSH)) {
                out.emplace_back(f.begin() + kFrameHeaderSize, f.end());
            }
        }
        return out;
    }
    // Holds only if nothing was written after the FIN, so it also catches a client that goes on
    // sending once it has closed the stream.
    bool LastFrameIsFin() const {
        return !transport->Written().empty() && transport->Written().back() == kFin3;
    }
    // An association for 8.8.8.8:53 on stream 3, the exchange done.
    asio::awaitable<std::shared_ptr<udpTunnelConn>> Associate() {
        auto st = co_await Open();
        if (!st) co_return nullptr;
        // Both server messages are queued before the client sends its greeting; the stream keeps
        // them until the exchange reads them. This works only because Open has already registered
        // stream 3.
        transport->Feed(Cat(Psh("05 00"), Psh(kReplyOkV4)));
        const std::string net = "udp", addr = "8.8.8.8:53";
        auto r = co_await socks5Connect(st, net, addr);
        EXPECT_TRUE(r) << r.error().message;
        // Null after a failure, which has already been recorded, so tests just leave their
        // coroutine when they get it.
        co_return r ? r->udp : nullptr;
    }
};

TEST_F(Socks5ConnTest, ConnectSendsTheDomainFormAndLeavesDataAfterTheReply) {
    tavro::test::ScopedLogCapture logs;
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto st = co_await Open();
        if (!st) co_return;
        // Method 02 (user name and password) is taken without any sub-negotiation; the reply
        // and the first data share one frame.
        transport->Feed(Cat(Psh("05 02"), Psh(Cat(kReplyOkV4, Bytes("hello")))));
        const std::string net = "tcp", addr = "[2001:db8::1]:443";
        auto r = co_await socks5Connect(st, net, addr);
        EXPECT_TRUE(r);
        if (!r) co_return;
        EXPECT_FALSE(r->IsUDP());
        // The result carries the very stream that was passed in, so whatever is still buffered on
        // it after the reply can be read by the caller.
        EXPECT_EQ(r->stream, st);
        auto text = co_await ReadText(*st);
        EXPECT_EQ(text, "hello");
    });
    auto pushed = Pushed();
    ASSERT_EQ(pushed.size(), 2u);
    // The greeting offers a single method, 00 (no authentication). The server picks 02 all the
    // same, and the request follows directly as the second frame.
    EXPECT_EQ(pushed[0], Hex("05 01 00"));
    EXPECT_EQ(pushed[1], Cat(Hex("05 01 00 03 0B"), Cat(Bytes("2001:db8::1"), Hex("01 BB"))));
    EXPECT_TRUE(logs->Contains("[socks5] handshake -> tcp://[2001:db8::1]:443"));
    EXPECT_TRUE(logs->Contains("[socks5] TCP CONNECT -> [2001:db8::1]:443"));
    EXPECT_TRUE(logs->Contains("[socks5] CONNECT <- ok"));
}

// Every reply form is read to its last byte and no further, however the frames cut it.
TEST_F(Socks5ConnTest, RepliesOfEveryAddressTypeAreReadExactly) {
    // The IPv6 reply takes 4 + 16 + 2 = 22 bytes, and the name reply 4 + 1 + 11 + 2 = 18. Reading
    // too few would leave reply bytes in front of "data"; reading too many would swallow its
    // start.
    const auto v6 = Hex("05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB");
    const auto name = Cat(Hex("05 00 00 03 0B"), Cat(Bytes("relay.local"), Hex("00 35")));
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> frames;  // after the method choice
    };
    // The cut rows split a reply where its length isn't known yet or has just become known: after
    // 3 bytes the address type is still missing, and after 5 the name length has arrived but no
    // name.
    std::vector<Case> cases{
        {"IPv4, data in the same frame", {Psh(Cat(kReplyOkV4, Bytes("data")))}},
        {"IPv6, data in the same frame", {Psh(Cat(v6, Bytes("data")))}},
        {"name, data in the same frame", {Psh(Cat(name, Bytes("data")))}},
        {"name cut after its length byte",
         {Psh(std::span(name).first(5)),
          Psh(Cat(std::vector(name.begin() + 5, name.end()), Bytes("data")))}},
        {"IPv6 cut inside the head",
         {Psh(std::span(v6).first(3)), Psh(Cat(std::vector(v6.begin() + 3, v6.end()), Bytes("da"))),
          Psh(Bytes("ta"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        Run([&]() -> asio::awaitable<void> {
            auto st = co_await Open();
            if (!st) co_return;
            // The method choice travels in its own frame, so the cuts in the table affect the
            // reply alone.
            transport->Feed(Psh("05 00"));
            for (const auto& f : c.frames) transport->Feed(f);
            const std::string net = "tcp", addr = "example.com:80";
            auto r = co_await socks5Connect(st, net, addr);
            EXPECT_TRUE(r) << r.error().message;
            if (!r) co_return;
            std::string got;
            // One read may return only part of the text, as in the row that sends "da" and "ta" in
            // separate frames. The break on "error" keeps a failed stream from looping until four
            // characters have gathered.
            while (got.size() < 4) {
                auto part = co_await ReadText(*st);
                got += part;
                if (part.starts_with("error")) break;
            }
            EXPECT_EQ(got, "data");
        });
        // Each row needs a fresh session so that its stream gets id 3 again. gtest calls TearDown
        // once more after the test body, so the harness has to bear a repeated call.
        TearDown();
    }
}

// Whichever step fails, the client must close the stream itself: no stream may be left in the
// session, and the last frame written must be the FIN.
TEST_F(Socks5ConnTest, FailuresCloseTheStreamWithTheirOwnTexts) {
    struct Case {
        const char* network;
        const char* address;
        std::vector<std::uint8_t> peer;  // what the server sends on stream 3
        bool peerFin;                    // the server ends the stream after it
        const char* error;
        const char* logLine;
        // Left empty, the server's whole script is fed before the exchange starts.
        std::vector<std::uint8_t> afterRequest = {};  // sent once the client's request is out
    };
    // The address without a port fails only after the greeting was answered, since its log line
    // comes from the CONNECT step. "UDP4" leads to the UDP ASSOCIATE texts, so the network name is
    // matched without regard to case and with its suffix. The bad type and bad version replies are
    // only five bytes long with no FIN behind them: they must be refused from those bytes, as a
    // wait for more would never be satisfied.
    std::vector<Case> cases{
        {"tcp", "10.0.0.1:80", Psh("05 FF"), false, "socks5 handshake failed: bad method",
         "[socks5] handshake failed: bad method"},
        {"tcp", "10.0.0.1:80", Psh("04 00"), false, "socks5 handshake failed: bad version",
         "[socks5] handshake failed: bad version"},
        {"tcp",
         "10.0.0.1:80",
         {},
         true,
         "socks5 handshake failed: EOF",
         "[socks5] handshake failed: EOF"},
        {"tcp", "10.0.0.1", Psh("05 00"), false,
         "invalid address: address 10.0.0.1: missing port in address",
         "[socks5] TCP CONNECT -> 10.0.0.1"},
        {"tcp", "10.0.0.1:80", Cat(Psh("05 00"), Psh("05 05 00 01 00 00 00 00 00 00")), false,
         "socks5 connect failed: 5", "[socks5] CONNECT failed: reply=5"},
        {"UDP4", "10.0.0.1:53", Cat(Psh("05 00"), Psh("05 01 00 01 00 00 00 00 00 00")), false,
         "socks5 udp associate failed: 1", "[socks5] UDP ASSOCIATE failed: reply=1"},
        {"tcp", "10.0.0.1:80", Cat(Psh("05 00"), Psh("05 00 00 09 00")), false,
         "socks5 reply failed: bad address type",
         "[socks5] CONNECT reply read failed: bad address type"},
        {"tcp", "10.0.0.1:80", Cat(Psh("05 00"), Psh("04 00 00 01 00")), false,
         "socks5 reply failed: bad version", "[socks5] CONNECT reply read failed: bad version"},
        // The server ends the stream before the request went out.
        {"udp", "10.0.0.1:53", Psh("05 00"), true, "socks5 udp associate request failed: EOF",
         "[socks5] UDP ASSOCIATE request write failed: EOF"},
        // ... or in the middle of its reply.
        {"udp", "10.0.0.1:53", Psh("05 00"), false,
         "socks5 udp associate reply failed: unexpected EOF",
         "[socks5] UDP ASSOCIATE reply read failed: unexpected EOF",
         Cat(Psh("05 00 00 01 7F 00"), kFin3)},
        {"tcp", "10.0.0.1:80", Psh("05 00"), false, "socks5 reply failed: EOF",
         "[socks5] CONNECT reply read failed: EOF", kFin3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        tavro::test::ScopedLogCapture logs;
        Start();
        Run([&]() -> asio::awaitable<void> {
            auto st = co_await Open();
            if (!st) co_return;
            auto peer = c.peer;
            // With the FIN queued up front, the client finds the stream ended either while waiting
            // for the method choice or, if that was sent, when it tries to write the request.
            if (c.peerFin) peer = Cat(peer, Frame(Cmd::FIN, 3));
            transport->Feed(peer);
            if (!c.afterRequest.empty()) {
                // Two data frames written means that greeting and request are both out. Only then
                // may the end of the stream arrive; fed earlier, it would make the request write
                // fail and the reply would never be read. A FIN after 6 of the reply's 10 bytes
                // gives "unexpected EOF", one before its first byte plain "EOF".
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        while (Pushed().size() < 2) co_await Sleep(1ms);
                        transport->Feed(c.afterRequest);
                    },
                    asio::detached);
            }
            const std::string net = c.network, addr = c.address;
            auto r = co_await socks5Connect(st, net, addr);
            EXPECT_FALSE(r);
            if (r) co_return;
            EXPECT_EQ(r.error().message, c.error);
            // Checked inside the coroutine, right after the call returns, so the stream has to be
            // gone by the time the caller sees the error.
            EXPECT_EQ(session->NumStreams(), 0u);
        });
        EXPECT_TRUE(LastFrameIsFin());
        EXPECT_TRUE(logs->Contains(c.logLine)) << c.logLine;
        // Ends this row's session, so that the next Start begins with no frames written and stream
        // id 3 free.
        TearDown();
    }
}

// Two streams share one session here: the first runs into its deadline, the second completes and
// must then live on past it.
TEST_F(Socks5ConnTest, DeadlineBoundsTheExchangeAndIsClearedAfterIt) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        // A server that never answers: the wait for the method choice times out.
        auto silent = co_await Open();
        if (!silent) co_return;
        const std::string net = "tcp", addr = "10.0.0.1:80";
        // Nothing is fed for this stream, so only the deadline can end the wait.
        auto r = co_await socks5ConnectWithDeadline(silent, net, addr, 50ms);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().message, "socks5 handshake failed: timeout");
            // The added "socks5 handshake failed" text must not hide the cause: callers can still
            // recognise a timeout by its code.
            EXPECT_TRUE(r.error().is(MuxErrc::Timeout));
        }

        // An answering one: the stream outlives the handshake's deadline.
        auto st = co_await session->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        // The second stream of the session has id 5, so the Psh helper, fixed to id 3, can't be
        // used.
        transport->Feed(
            Cat(*EncodeFrame(Cmd::PSH, 5, Hex("05 00")), *EncodeFrame(Cmd::PSH, 5, kReplyOkV4)));
        auto ok = co_await socks5ConnectWithDeadline(*st, net, addr, 50ms);
        EXPECT_TRUE(ok);
        // Twice the 50 ms deadline passes before any data arrives. A deadline still set on the
        // stream would have expired by now and the read below would fail.
        co_await Sleep(100ms);
        transport->Feed(*EncodeFrame(Cmd::PSH, 5, Bytes("late")));
        auto text = co_await ReadText(**st);
        EXPECT_EQ(text, "late");
    });
}

TEST_F(Socks5ConnTest, DatagramsLeaveAsOneFrameBehindTheHeader) {
    tavro::test::ScopedLogCapture logs;
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto conn = co_await Associate();
        if (!conn) co_return;
        EXPECT_EQ(conn->Header(), kUdpHeader8888);
        std::vector<std::uint8_t> datagram(100);
        // The bytes count from 0 to 99, so the first and last payload bytes can be told apart in
        // the written frame.
        std::iota(datagram.begin(), datagram.end(), 0);
        auto w = co_await conn->Write(datagram);
        // Write reports the caller's bytes only: 100, although 114 go out with the header.
        EXPECT_EQ(w.value_or(0), 100u);

        // Header and datagram must fit one frame, or the peer would read a cut datagram and
        // take its rest for the next header.
        std::vector<std::uint8_t> fits(kMaxFramePayload - kUdpHeader8888.size());
        auto wf = co_await conn->Write(fits);
        EXPECT_EQ(wf.value_or(0), fits.size());
        std::vector<std::uint8_t> tooBig(fits.size() + 1);
        // One byte more is refused before anything is sent; the count of four pushed frames below
        // confirms that no part of it went out.
        auto wb = co_await conn->Write(tooBig);
        EXPECT_FALSE(wb);
        if (!wb) {
            EXPECT_EQ(wb.error().message,
                      "UDP datagram too large: 32755 bytes, at most 32754 fit in one frame");
        }
    });
    auto pushed = Pushed();
    ASSERT_EQ(pushed.size(), 4u);  // greeting, request, two datagrams
    EXPECT_EQ(pushed[1], Hex("05 03 00 03 07 38 2E 38 2E 38 2E 38 00 35"));
    ASSERT_EQ(pushed[2].size(), 114u);
    EXPECT_EQ(std::vector(pushed[2].begin(), pushed[2].begin() + 14), kUdpHeader8888);
    // Offset 14 is the first byte behind the header, and 113 = 14 + 99 is the last of the
    // datagram.
    EXPECT_EQ(pushed[2][14], 0);
    EXPECT_EQ(pushed[2][113], 99);
    EXPECT_EQ(pushed[3].size(), kMaxFramePayload);
    EXPECT_TRUE(logs->Contains("[socks5] UDP ASSOCIATE -> 8.8.8.8:53"));
    EXPECT_TRUE(logs->Contains("[socks5] UDP ASSOCIATE <- ok (relay: 127.0.0.1:1080)"));
    EXPECT_TRUE(logs->Contains("[udp-tunnel] Wrote 100 bytes (total 114 with header)"));
}

TEST_F(Socks5ConnTest, ReadSkipsHeadersOfEveryTypeAndResynchronisesOnBadFrames) {
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto conn = co_await Associate();
        if (!conn) co_return;
        // Each frame must use up exactly one Read, good or bad. A bad header costs the caller an
        // error for that datagram, its payload is dropped with it, and the association stays
        // usable for the next one.
        const std::vector<std::vector<std::uint8_t>> frames{
            Psh(Cat(Hex("00 00 00 01 08 08 08 08 00 35"), Bytes("v4"))),
            Psh(Cat(Hex("00 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 35"),
                    Bytes("v6"))),
            Psh(Cat(kUdpHeader8888, Bytes("name"))),
            Psh(Cat(Hex("00 00 01 01 08 08 08 08 00 35"), Bytes("fragment"))),
            Psh(Cat(Hex("00 01 00 01 08 08 08 08 00 35"), Bytes("reserved"))),
            Psh(Cat(Hex("00 00 00 05 08 08 08 08 00 35"), Bytes("type 5"))),
            Psh(Cat(kUdpHeader8888, Bytes("a datagram longer than the buffer"))),
            Psh(kUdpHeader8888),  // an empty datagram
            Psh(Cat(kUdpHeader8888, Bytes("last"))),
        };
        for (const auto& f : frames) transport->Feed(f);
        const std::vector<std::string> want{"v4",
                                            "v6",
                                            "name",
                                            "error: UDP fragmentation not supported",
                                            "error: invalid UDP packet: RSV must be 0",
                                            "error: unsupported address type: 5",
                                            "a datagram",
                                            "",
                                            "last"};
        for (const auto& w : want) {
            // Ten bytes hold "a datagram" and no more. The rest of that long payload must be
            // thrown away, or the next read would take it for a header.
            std::vector<std::uint8_t> buf(10);
            auto r = co_await conn->Read(buf);
            // The empty datagram comes back as a successful read of 0 bytes, so a count of 0 must
            // not be taken for the end of the stream.
            std::string got =
                r ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r))
                  : "error: " + r.error().message;
            EXPECT_EQ(got, w);
        }
    });
}

// Whatever mix of datagram sizes, header forms and bad headers arrives, every good datagram is
// read whole or cut to the buffer, and nothing of one frame leaks into the next read.
TEST_F(Socks5ConnTest, ReadsStayInStepWithFramesOverAnyMix) {
    // The fixed seed gives the same 300 datagrams on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    // Yields 0 to n - 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::string> want;
    constexpr std::size_t kBuf = 40;
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> header;
        switch (pick(3)) {
            case 0:
                header = Hex("00 00 00 01 0A 00 00 01 00 35");
                break;
            case 1:
                header = Hex("00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35");
                break;
            default: {
                // Name lengths run from 0 to 19, so the header takes between 7 and 26 bytes and
                // the payload starts at a shifting offset.
                auto nameLen = static_cast<std::uint8_t>(pick(20));
                header = Hex("00 00 00 03");
                header.push_back(nameLen);
                header.resize(header.size() + nameLen, 'n');
                header.push_back(0);
                header.push_back(53);
            }
        }
        // About a third of the payloads have 0 to 2 bytes, to hit empty and tiny datagrams often;
        // the others have up to 99 and so frequently exceed the 40-byte buffer.
        std::string payload(static_cast<std::size_t>(pick(3) == 0 ? pick(3) : pick(100)), 'a');
        for (auto& ch : payload) ch = static_cast<char>('a' + pick(26));
        std::string expect = payload.substr(0, kBuf);
        // Half of the headers are damaged, in one of three ways. Only one field is changed each
        // time, so the expected error doesn't depend on the order in which the reader checks them.
        switch (pick(6)) {
            case 0:
                header[2] = 1;
                expect = "error: UDP fragmentation not supported";
                break;
            case 1:
                // Hits either of the two reserved bytes, as both have to be zero.
                header[pick(2)] = 7;
                expect = "error: invalid UDP packet: RSV must be 0";
                break;
            case 2:
                // With an unknown type the header's length can't be worked out, so the reader can
                // get back in step only by dropping the whole frame.
                header[3] = 2;
                expect = "error: unsupported address type: 2";
                break;
            default:
                break;
        }
        frames.push_back(Psh(Cat(header, Bytes(payload))));
        want.push_back(expect);
    }
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto conn = co_await Associate();
        if (!conn) co_return;
        // All frames are queued before the first read, so their boundaries have to survive in the
        // stream's buffer.
        for (const auto& f : frames) transport->Feed(f);
        for (std::size_t i = 0; i < want.size(); ++i) {
            std::vector<std::uint8_t> buf(kBuf);
            auto r = co_await conn->Read(buf);
            std::string got =
                r ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r))
                  : "error: " + r.error().message;
            EXPECT_EQ(got, want[i]) << "datagram " << i;
            // Once one read is out of step the later ones would most likely fail too, so only the
            // first mismatch is reported.
            if (got != want[i]) co_return;
        }
    });
}

TEST(UdpAddrTextTest, WritesAddressesAsFlowMetadataDoes) {
    auto text = [](const char* ip, std::uint16_t port) {
        return UdpAddrText(udp::endpoint(asio::ip::make_address(ip), port));
    };
    // An IPv4-mapped address loses its ::ffff: prefix, so both forms of one address give the same
    // text. Only real IPv6 addresses get brackets.
    EXPECT_EQ(text("8.8.8.8", 53), "8.8.8.8:53");
    EXPECT_EQ(text("::ffff:8.8.8.8", 53), "8.8.8.8:53");
    EXPECT_EQ(text("2001:db8::1", 443), "[2001:db8::1]:443");
}

// The adapter serves one flow with a fixed destination: writes to another address are swallowed,
// and whatever arrives is reported as coming from that destination.
TEST_F(Socks5ConnTest, AdapterFiltersForeignDestinationsAndAttributesRepliesToTheFlow) {
    tavro::test::ScopedLogCapture logs;
    Start();
    const udp::endpoint dest(asio::ip::make_address("8.8.8.8"), 53);
    std::size_t framesBefore = 0;
    Run([&]() -> asio::awaitable<void> {
        auto conn = co_await Associate();
        if (!conn) co_return;
        streamToPacketConnAdapter adapter(conn, dest, "8.8.8.8:53", "10.0.0.2:5000");
        EXPECT_EQ(adapter.LocalAddr(), udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
        EXPECT_EQ(adapter.RemoteAddr(), dest);
        // Counted after the association is set up, so the frames of the SOCKS5 exchange don't
        // enter the comparisons below.
        framesBefore = transport->Written().size();
        auto query = Bytes("query");

        // Another destination: reported as written, nothing sent.
        auto other = udp::endpoint(asio::ip::make_address("1.1.1.1"), 53);
        auto dropped = co_await adapter.WriteTo(query, other);
        // The full size is returned, so the sender can't tell a filtered packet from a sent one;
        // only the log shows the drop.
        EXPECT_EQ(dropped.value_or(0), query.size());
        // Gives a wrongly sent frame time to reach the transport; without the pause the unchanged
        // count would prove little.
        co_await Settle();
        EXPECT_EQ(transport->Written().size(), framesBefore);

        // The destination itself, in either address family form, or no address at all.
        auto mapped = udp::endpoint(asio::ip::make_address("::ffff:8.8.8.8"), 53);
        // The mapped form has to be normalised before the comparison, or a dual-stack socket's
        // packets would be filtered out. Without an address the packet goes to the flow's
        // destination. Each of the three adds one frame.
        for (auto to :
             {std::optional(dest), std::optional(mapped), std::optional<udp::endpoint>()}) {
            auto sent = co_await adapter.WriteTo(query, to);
            EXPECT_EQ(sent.value_or(0), query.size());
        }
        co_await Settle();
        EXPECT_EQ(transport->Written().size(), framesBefore + 3);

        // A reply whose header names another address still comes from the flow's destination.
        transport->Feed(Psh(Cat(Hex("00 00 00 01 09 09 09 09 00 63"), Bytes("answer"))));
        std::vector<std::uint8_t> buf(64);
        auto d = co_await adapter.ReadFrom(buf);
        EXPECT_TRUE(d);
        if (!d) co_return;
        EXPECT_EQ(d->from, dest);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->n)),
                  "answer");
    });
    EXPECT_TRUE(
        logs->Contains("[q9-proxy] Symmetric NAT filter: 10.0.0.2:5000->8.8.8.8:53, dropping "
                       "packet to 1.1.1.1:53"));
    EXPECT_TRUE(logs->Contains("[q9-proxy] UDP packet sent: 5 bytes to 8.8.8.8:53"));
    EXPECT_TRUE(logs->Contains("[q9-proxy] UDP packet received: 6 bytes from 8.8.8.8:53"));
}

// Covers a close while a read is pending, a repeated close, and reads and writes after it.
TEST_F(Socks5ConnTest, AdapterClosesOnceAndEndsTheFlow) {
    tavro::test::ScopedLogCapture logs;
    Start();
    Run([&]() -> asio::awaitable<void> {
        auto conn = co_await Associate();
        if (!conn) co_return;
        const udp::endpoint dest(asio::ip::make_address("8.8.8.8"), 53);
        auto adapter =
            std::make_shared<streamToPacketConnAdapter>(conn, dest, "8.8.8.8:53", "10.0.0.2:5000");
        // A reader waiting when the flow ends sees the end of stream, as later readers do.
        bool readerDone = false;
        asio::co_spawn(
            io,
            [adapter, &readerDone]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(64);
                auto r = co_await adapter->ReadFrom(buf);
                EXPECT_FALSE(r);
                if (!r) {
                    EXPECT_TRUE(r.error().is(MuxErrc::Eof)) << r.error().message;
                }
                readerDone = true;
            },
            asio::detached);
        // Lets the reader get as far as waiting in ReadFrom. If Close ran first, the reader would
        // only meet an already closed adapter and the wake-up would go untested.
        co_await Settle();
        auto first = co_await adapter->Close();
        // A second close succeeds as well, but must neither send another FIN nor report an error.
        auto second = co_await adapter->Close();
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
        // The woken reader needs a turn to finish before its flag is checked.
        co_await Settle();
        EXPECT_TRUE(readerDone);
        std::vector<std::uint8_t> buf(64);
        auto r = co_await adapter->ReadFrom(buf);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().message, "EOF");
        }
        auto x = Bytes("x");
        // No address is given, so the destination filter can't be what stops this write; the
        // end-of-stream error comes from the closed state.
        auto w = co_await adapter->WriteTo(x);
        EXPECT_FALSE(w);
        if (!w) {
            EXPECT_TRUE(w.error().is(MuxErrc::Eof));
        }
    });
    std::size_t fins = 0;
    // Each comparison adds 0 or 1. The total must be exactly one: none would leave the peer's
    // stream open, and two would mean that the second Close reached the stream.
    for (const auto& f : transport->Written()) fins += f == kFin3;
    EXPECT_EQ(fins, 1u);
    EXPECT_TRUE(logs->Contains("[q9-proxy] Closing UDP adapter for 10.0.0.2:5000->8.8.8.8:53"));
    EXPECT_TRUE(logs->Contains("[q9-proxy] UDP adapter already closed"));
    EXPECT_TRUE(logs->Contains("[q9-proxy] UDP adapter read from closed connection"));
    EXPECT_TRUE(logs->Contains("[q9-proxy] UDP adapter write to closed connection"));
}

}  // namespace
}  // namespace tavro::q9
