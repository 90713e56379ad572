/*
 * Carries the traffic captured on a TUN device: one reader thread takes frames off the device and
 * sorts them by transport, while coroutines on the io_context dial and relay. TCP segments are
 * readdressed by the NAT and written back to the device, so the kernel's own TCP stack ends the
 * connection at a local listener; the first SYN is held until the dial succeeds. UDP datagrams
 * queue for a dialed endpoint, and its replies are built into packets. The flow tables are shared
 * between threads under one mutex. Stopping closes the flows first and the reader last.
 */
#include "tun/engine.hpp"

#ifdef __linux__

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "net/tcp_stream_conn.hpp"
#include "tun/asio_address.hpp"
#include "tun/icmp_echo.hpp"
#include "tun/nat.hpp"
#include "tun/packet.hpp"
#include "tun/packet_build.hpp"
#include "tun/packet_checksum.hpp"
#include "tun/packet_rewrite.hpp"
#include "tun/relay.hpp"
#include "tun/udp_flows.hpp"
#include "tun/virtio_net.hpp"

namespace tavro::tun {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// There is no default case, so a compiler can warn when a new reason has no text. kCount is only
// the array size and ends at the fallback.
std::string_view ToString(Drop d) {
    switch (d) {
        case Drop::Malformed: return "malformed";
        case Drop::Fragment: return "fragment";
        case Drop::BadOffload: return "bad offload header";
        case Drop::Unsupported: return "unsupported";
        case Drop::NoFlow: return "no flow";
        case Drop::TableFull: return "table full";
        case Drop::Multicast: return "multicast";
        case Drop::UdpQueueFull: return "udp queue full";
        case Drop::IcmpToProxy: return "icmp not direct";
        case Drop::IcmpFailed: return "icmp failed";
        case Drop::ChecksumSelfCheck: return "checksum self-check";
        case Drop::WriteFailed: return "write failed";
        case Drop::kCount: break;
    }
    return "?";
}

namespace {

constexpr std::size_t kHdr = kVirtioNetHeaderSize;
// The largest IP length a 16-bit field can state, plus the virtio header the device puts before
// each packet.
constexpr std::size_t kFrameSize = kHdr + 65535;
constexpr auto kReapInterval = std::chrono::seconds(5);

// IPv6 has no broadcast, so the leading 0xFF byte of its multicast range is the whole test there.
bool IsMulticastOrBroadcast(const IpAddr& a) {
    if (a.family == Family::V4) return a.bytes[0] >= 224;  // multicast, class E, broadcast
    return a.bytes[0] == 0xFF;
}

FlowMetadata MetaOf(const FlowKey& k, FlowMetadata::Network n) {
    FlowMetadata m;
    m.network = n;
    m.dstIP = ToAsio(k.dst.ip);
    m.dstPort = k.dst.port;
    m.sourceAddr = ToString(k.src);
    m.targetAddr = ToString(k.dst);
    return m;
}

// A TCP flow's two connections, so a close from the connection list or a stop reaches them from
// any thread.
struct TcpFlow {
    std::mutex mu;
    std::shared_ptr<net::StreamConn> app, remote;
    // Never cleared once set: a connection that arrives after the close is turned away by Attach
    // instead of staying open with nobody to end it.
    bool closed = false;

    void Close() {
        // The pointers are copied under the lock and closed after it is released, so whatever a
        // close sets off cannot meet this mutex still held.
        std::shared_ptr<net::StreamConn> a, r;
        {
            std::lock_guard lk(mu);
            closed = true;
            a = app;
            r = remote;
        }
        if (a) a->Close();
        if (r) r->Close();
    }
    // False when the flow was closed meanwhile: the caller closes `c` itself.
    bool Attach(std::shared_ptr<net::StreamConn> c, bool isApp) {
        std::lock_guard lk(mu);
        if (closed) return false;
        (isApp ? app : remote) = std::move(c);
        return true;
    }
};

}  // namespace

struct UdpFlow;

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
    // A TCP flow between its first SYN and the accepted socket. The reader creates it as Dialing,
    // Dial turns it Ready, and AcceptLoop takes it out; a failed dial, the reaper or a stop can
    // remove it earlier.
    struct Pending {
        enum class State { Dialing, Ready } state = State::Dialing;
        std::vector<std::uint8_t> syn;  // the rewritten SYN, virtio header in front
        std::shared_ptr<net::StreamConn> conn;
        std::shared_ptr<TcpFlow> flow;
        std::shared_ptr<ConnectionRegistry::Entry> entry;
        // Chosen when the SYN arrives and passed on by Dial, so that the accepted socket and the
        // relay run on the same strand as the dial.
        std::optional<Strand> strand;
        // When the current state began: the SYN's arrival, then the end of the dial. The reaper
        // measures the accept timeout from the second.
        Clock::time_point since;
    };

    Impl(asio::io_context& io, std::shared_ptr<LinuxTunDevice> dev, EngineOptions o)
        : io(io), device(std::move(dev)), options(o), control(asio::make_strand(io)),
          acceptor4(control), acceptor6(control), udp(o.udpCapacity),
          reapTimer(control) {}

    asio::io_context& io;
    std::shared_ptr<LinuxTunDevice> device;
    EngineOptions options;
    Strand control;  // accept loops, reaper, stop
    tcp::acceptor acceptor4, acceptor6;
    Endpoint listener4, listener6;

    // Dial takes a TcpFlow's own mutex while holding this one, so code holding a flow's mutex must
    // not reach for this one.
    mutable std::mutex mu;  // nat, udp, pending, udpFlows, live
    std::optional<NatTable> nat;  // made once the listeners have their ports
    UdpFlowTable udp;
    // Keyed by the NAT's substitute source endpoint, which is also the peer address the listener
    // reports, so AcceptLoop can find the entry from the accepted socket alone.
    std::unordered_map<Endpoint, Pending> pending;
    // Keyed by the slot of the flow's UdpFlowId. A slot can pass to a later flow, so removals also
    // check that the flow found is the one meant.
    std::unordered_map<std::uint32_t, std::shared_ptr<UdpFlow>> udpFlows;
    // One closer per running relay or UDP flow, for StopAll to call.
    std::unordered_map<std::uint64_t, std::function<void()>> live;
    std::uint64_t nextLive = 1;
    std::shared_ptr<IcmpEcho> icmp;

    std::thread reader;
    int wakeFd = -1;
    std::atomic<bool> paused{false};
    std::atomic<bool> stopping{false};    // no new flows
    std::atomic<bool> readerStop{false};  // the device is no longer read
    std::atomic<std::size_t> tasks{0};
    asio::steady_timer reapTimer;

    std::atomic<std::uint64_t> packetsIn{0}, packetsOut{0}, tcpFlows{0}, udpFlowCount{0},
        refused{0};
    // Indexed by the numeric value of Drop.
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Drop::kCount)> dropped{};

    // Held as a local by the coroutines for their whole run. It keeps Impl alive under them and
    // lets Destroy see when they have ended; the count drops before the pointer is released.
    struct Task {
        std::shared_ptr<Impl> impl;
        explicit Task(std::shared_ptr<Impl> i) : impl(std::move(i)) { impl->tasks.fetch_add(1); }
        ~Task() { impl->tasks.fetch_sub(1); }
        Task(const Task&) = delete;
    };

    void Count(Drop d) { dropped[static_cast<std::size_t>(d)].fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t AddLive(std::function<void()> closer) {
        std::lock_guard lk(mu);
        const auto id = nextLive++;
        live.emplace(id, std::move(closer));
        return id;
    }
    void RemoveLive(std::uint64_t id) {
        std::lock_guard lk(mu);
        live.erase(id);
    }

    // ---- device I/O ----------------------------------------------------------------------

    void WriteFrame(std::span<const std::uint8_t> frame) {
        // Called from the reader and from io threads without a lock: a TUN descriptor takes one
        // whole packet per write, so frames do not mix.
        const int fd = device->fd();
        if (fd < 0 || ::write(fd, frame.data(), frame.size()) < 0) {
            Count(Drop::WriteFailed);
            return;
        }
        packetsOut.fetch_add(1, std::memory_order_relaxed);
    }

    // Adds one to the eventfd's counter. Several wakes before the next read merge into one, and a
    // write that fails because the counter is full loses nothing, since the descriptor is readable
    // already.
    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    void ReadLoop() {
        std::vector<std::uint8_t> buf(kFrameSize);
        pollfd fds[2] = {{device->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        while (!readerStop.load()) {
            // poll skips a negative descriptor, so a paused engine sleeps here without spinning on
            // packets it is not to read. The eventfd stays in the set and ends the wait on resume
            // or stop.
            fds[0].fd = paused.load() ? -1 : device->fd();
            fds[0].revents = fds[1].revents = 0;
            // The one-second limit makes the loop look at its flags again even without a wake. A
            // signal interrupting the wait is no reason to leave.
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] auto n = ::read(wakeFd, &v, sizeof v);
            }
            if (paused.load() || readerStop.load() || !(fds[0].revents & POLLIN)) continue;
            // Reads in bursts to save a poll per packet. The limit of 256 brings a busy device
            // back to the outer loop, where the stop flag is checked.
            for (int i = 0; i < 256 && !paused.load(); ++i) {
                const ssize_t n = ::read(device->fd(), buf.data(), buf.size());
                if (n <= 0) break;
                HandleFrame(std::span(buf.data(), static_cast<std::size_t>(n)));
            }
        }
    }

    // Runs on the reader thread and handles the frame in place. The buffer is reused for the next
    // read, so anything that must outlive this call has to be copied.
    void HandleFrame(std::span<std::uint8_t> frame) {
        packetsIn.fetch_add(1, std::memory_order_relaxed);
        auto hdr = ParseVirtioNetHeader(frame);
        if (!hdr) return Count(Drop::BadOffload);
        auto pkt = frame.subspan(kHdr);
        auto v = ParsePacket(pkt);
        if (!v) return Count(v.error() == PacketError::Fragment ? Drop::Fragment : Drop::Malformed);
        // The offload header can only be judged against the parsed packet, whose header positions
        // and sizes it has to match.
        if (!ValidateVirtioNetHeader(*hdr, *v)) return Count(Drop::BadOffload);
        // Without IPv6 on the device no second listener was opened, so listener6 holds no address
        // to steer a segment to.
        if (v->family == Family::V6 && !device->hasIpv6()) return Count(Drop::Unsupported);
        switch (v->transport) {
            case Transport::Tcp: return HandleTcp(frame, *hdr, *v);
            case Transport::Udp: return HandleUdp(frame, *v);
            case Transport::Icmp: return HandleIcmp(frame, *v);
            case Transport::Other: return Count(Drop::Unsupported);
        }
    }

    // ---- TCP ----------------------------------------------------------------------------

    void Rewrite(std::span<std::uint8_t> frame, PacketView& v, const NatRewrite& rw,
                 ChecksumMode mode) {
        auto pkt = frame.subspan(kHdr);
        if (!RewriteEndpoints(pkt, v, rw.src, rw.dst, mode)) return;
#ifndef NDEBUG
        // Debug builds recompute the checksums to test the incremental update. A mismatch is only
        // counted; the packet still goes out.
        if (!ChecksumsValid(pkt, v, mode)) Count(Drop::ChecksumSelfCheck);
#endif
    }

    // The reset that answers a segment from the application no connection is behind.
    void ResetApp(const PacketView& v) {
        // A reset is never answered with a reset, or two ends could keep exchanging them.
        if (v.tcp.flags & tcp_flags::kRst) return;
        const bool syn = v.tcp.flags & tcp_flags::kSyn;
        const bool fin = v.tcp.flags & tcp_flags::kFin;
        // TCP accepts a reset only with fitting numbers: the sequence is the one the segment
        // acknowledged, and the acknowledgement covers all it occupied, SYN and FIN counting as
        // one each. A bare SYN with sequence 1000 gets sequence 0 and acknowledgement 1001.
        const std::uint32_t seq = (v.tcp.flags & tcp_flags::kAck) ? v.tcp.ack : 0;
        const std::uint32_t ack = v.tcp.seq + static_cast<std::uint32_t>(v.payloadSize) +
                                  (syn ? 1 : 0) + (fin ? 1 : 0);
        // The ends are swapped, so the reset seems to come from the server the application
        // addressed.
        SendReset(v.destination(), v.source(), seq, ack);
    }

    void SendReset(const Endpoint& from, const Endpoint& to, std::uint32_t seq, std::uint32_t ack) {
        // Sized for IPv6, the larger header; an IPv4 reset uses less and the returned length trims
        // it. The zeroed virtio header asks the kernel for no offload work.
        std::array<std::uint8_t, kHdr + kIpv6HeaderSize + kTcpHeaderSize> frame{};
        auto n = BuildTcpReset(std::span(frame).subspan(kHdr), from, to, seq, ack);
        if (n) WriteFrame(std::span(frame.data(), kHdr + *n));
    }

    void HandleTcp(std::span<std::uint8_t> frame, const VirtioNetHeader& hdr, PacketView& v) {
        const ChecksumMode mode = hdr.checksumMode();
        const Endpoint& listener = v.family == Family::V4 ? listener4 : listener6;
        const auto now = Clock::now();
        const std::uint8_t flags = v.tcp.flags;
        // A segment sent by the listener is the kernel's answer to the application. The NAT gives
        // back the original endpoints, so the application sees the server it called.
        if (v.source() == listener) {
            std::unique_lock lk(mu);
            auto rw = nat->Inbound({v.source(), v.destination()}, flags, now);
            lk.unlock();
            if (!rw) return Count(Drop::NoFlow);
            Rewrite(frame, v, *rw, mode);
            return WriteFrame(frame);
        }
        const FlowKey app{v.source(), v.destination()};
        std::unique_lock lk(mu);
        auto rw = nat->Outbound(app, flags, now);
        if (!rw) {
            lk.unlock();
            Count(rw.error() == NatRefusal::Full ? Drop::TableFull : Drop::NoFlow);
            return ResetApp(v);
        }
        // Only an opening SYN matches. A SYN with ACK or RST set belongs to an exchange already
        // under way and must not start a dial.
        const bool syn = (flags & (tcp_flags::kSyn | tcp_flags::kAck | tcp_flags::kRst)) ==
                         tcp_flags::kSyn;
        // While stopping, only new connections are reset. Segments of existing ones still pass,
        // because their closing handshakes need this path.
        if (syn && stopping.load()) {
            lk.unlock();
            return ResetApp(v);
        }
        if (syn) {
            const Endpoint fake = rw->src;
            auto it = pending.find(fake);
            // A dial starts only for a mapping still at its first SYN and without an entry, so a
            // repeated SYN does not dial twice.
            if (it == pending.end() && nat->StateOf(fake) == NatState::SynSeen) {
                // The SYN is stored already rewritten, under the lock, before the entry can be
                // found. Dial then only has to write it out as it is.
                Rewrite(frame, v, *rw, mode);
                Pending p;
                p.syn.assign(frame.begin(), frame.end());
                p.since = now;
                pending.emplace(fake, std::move(p));
                lk.unlock();
                tcpFlows.fetch_add(1, std::memory_order_relaxed);
                const Strand strand = asio::make_strand(io);
                // The dial runs on the io_context, so the reader goes on with other packets
                // however long the remote side takes. The original sequence number goes along for
                // a possible reset.
                asio::co_spawn(strand, Dial(shared_from_this(), strand, fake, app, v.tcp.seq),
                               asio::detached);
                return;
            }
            // The application's retransmission while its dial is still under way.
            if (it != pending.end() && it->second.state == Pending::State::Dialing) return;
        }
        // Reached by segments of open connections and by a SYN repeated after its dial succeeded,
        // which gives the listener another chance to answer.
        lk.unlock();
        Rewrite(frame, v, *rw, mode);
        WriteFrame(frame);
    }

    // Dials the destination before the application's handshake is completed. Success releases the
    // held SYN to the listener; failure answers it with a reset, so the application sees a refused
    // connection instead of one that opens and then breaks.
    static asio::awaitable<void> Dial(std::shared_ptr<Impl> self, Strand strand, Endpoint fake,
                                      FlowKey app, std::uint32_t synSeq) {
        Task task(self);
        auto flow = std::make_shared<TcpFlow>();
        std::shared_ptr<ConnectionRegistry::Entry> entry;
        if (self->options.connections) {
            entry = self->options.connections->Add("tcp", ToString(app.src), ToString(app.dst),
                                                   [flow] { flow->Close(); });
        }
        // Stands as the result when the dialer slot is empty, so that case takes the same refusal
        // path as a failed dial.
        DialResult<net::StreamConn> res =
            std::unexpected(DialFailure{Error("no dialer registered"), Route{}});
        if (auto dialer = self->options.dialers->Get()) {
            res = co_await dialer->DialContext(MetaOf(app, FlowMetadata::Network::TCP),
                                               Clock::now() + kDialTimeout);
        }
        const Route& route = res ? res->route : res.error().route;
        if (entry && !route.target.empty()) entry->SetRoute(route.target, route.rule);

        std::unique_lock lk(self->mu);
        // Looked up afresh after the wait: the map may have been rehashed or cleared by a stop
        // meanwhile. Without an entry nobody will collect the connection, so it is closed here.
        auto it = self->pending.find(fake);
        if (it == self->pending.end() || self->stopping.load()) {
            lk.unlock();
            if (res) res->conn->Close();
            co_return;
        }
        // Attach fails when the flow was closed from the connection list during the dial. That
        // close found no remote connection yet, so this path has to close it.
        if (!res || !flow->Attach(res->conn, false)) {
            self->pending.erase(it);
            self->nat->Close(fake, Clock::now());
            lk.unlock();
            if (res) res->conn->Close();
            self->refused.fetch_add(1, std::memory_order_relaxed);
            if (!res) {
                log::Debug("[route-tun] tcp {} -> {} refused: {}", ToString(app.src),
                           ToString(app.dst), res.error().error.message);
            }
            // Acknowledging the SYN's sequence number plus one is what makes an application still
            // waiting for its handshake accept the reset.
            self->SendReset(app.dst, app.src, 0, synSeq + 1);
            co_return;
        }
        // The entry must be Ready before the SYN is written below. The kernel may complete the
        // handshake at once, and AcceptLoop closes a socket whose entry is still Dialing.
        it->second.state = Pending::State::Ready;
        it->second.conn = res->conn;
        it->second.flow = flow;
        it->second.entry = std::move(entry);
        it->second.strand = strand;
        it->second.since = Clock::now();
        std::vector<std::uint8_t> syn = std::move(it->second.syn);
        lk.unlock();
        self->WriteFrame(syn);
    }

    static asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self, tcp::acceptor& acceptor) {
        Task task(self);
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Closing the acceptor ends the pending accept with operation_aborted; the flag covers
            // a connection that was accepted just as the stop began.
            if (self->stopping.load() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of descriptors or memory: let the application's retransmission retry.
                asio::steady_timer pause(self->control, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            boost::system::error_code pec;
            const auto peer = sock.remote_endpoint(pec);
            if (pec) continue;
            const Endpoint fake{FromAsio(peer.address()), peer.port()};
            std::unique_lock lk(self->mu);
            auto it = self->pending.find(fake);
            // Only a peer with a finished dial is let in. A connection whose entry the reaper
            // took, or one made straight to the listener's port, is closed.
            if (it == self->pending.end() || it->second.state != Pending::State::Ready) {
                lk.unlock();
                sock.close(pec);
                continue;
            }
            // Moved out and erased under one lock, so the reaper cannot treat the dialed
            // connection as abandoned while it is being joined here.
            Pending p = std::move(it->second);
            self->pending.erase(it);
            lk.unlock();
            const auto protocol = peer.protocol();
            // The accepted socket is tied to the acceptor's strand. Releasing its descriptor into
            // a new socket moves it to the flow's own strand and leaves one owner.
            tcp::socket mine(*p.strand, protocol, sock.release());
            auto appConn = std::make_shared<net::TcpStreamConn>(std::move(mine));
            // The flow may have been closed between dial and accept; then neither side is relayed
            // and both are closed.
            if (!p.flow->Attach(appConn, true)) {
                appConn->Close();
                p.conn->Close();
                continue;
            }
            asio::co_spawn(*p.strand, RunRelay(self, appConn, p.conn, p.flow, std::move(p.entry)),
                           asio::detached);
        }
    }

    static asio::awaitable<void> RunRelay(std::shared_ptr<Impl> self,
                                          std::shared_ptr<net::StreamConn> app,
                                          std::shared_ptr<net::StreamConn> remote,
                                          std::shared_ptr<TcpFlow> flow,
                                          std::shared_ptr<ConnectionRegistry::Entry> entry) {
        Task task(self);
        // From here a stop reaches the flow through this closer, since its pending entry is gone.
        const auto id = self->AddLive([flow] { flow->Close(); });
        RelayOptions o;
        if (entry) {
            // The raw pointer stays valid because this coroutine's own parameter holds the entry
            // until the relay has returned.
            o.onUpload = [e = entry.get()](std::size_t n) { e->AddUpload(n); };
            o.onDownload = [e = entry.get()](std::size_t n) { e->AddDownload(n); };
        }
        co_await Relay(app, remote, std::move(o));
        self->RemoveLive(id);
    }

    // ---- UDP ----------------------------------------------------------------------------

    void HandleUdp(std::span<std::uint8_t> frame, const PacketView& v);
    static asio::awaitable<void> UdpRun(std::shared_ptr<Impl> self, std::shared_ptr<UdpFlow> flow);
    void EndUdp(const std::shared_ptr<UdpFlow>& flow);

    // ---- ICMP ---------------------------------------------------------------------------

    void HandleIcmp(std::span<std::uint8_t> frame, const PacketView& v) {
        // Only echo requests have a counterpart the engine can send on; other ICMP messages are
        // counted and dropped.
        if (!v.icmp.isEchoRequest(v.family)) return Count(Drop::Unsupported);
        auto dialer = options.dialers->Get();
        // Echo is sent by the engine itself and not through a dialer, so it is allowed only where
        // the route is DIRECT. With no dialer set it is dropped too.
        if (!dialer || dialer->Decide(ToString(v.dst)).target != "DIRECT") {
            return Count(Drop::IcmpToProxy);
        }
        const auto pkt = frame.subspan(kHdr);
        const auto data = pkt.subspan(v.payloadOffset, v.payloadSize);
        if (!icmp->Send(v.src, v.dst, v.icmp.id, v.icmp.seq, data)) Count(Drop::IcmpFailed);
    }

    // ---- housekeeping -------------------------------------------------------------------

    static asio::awaitable<void> Reaper(std::shared_ptr<Impl> self);
    void StopAll();
};

// One UDP flow: datagrams from the application wait in a bounded queue until the dial is done,
// then go out in order; replies come back as packets built from the flow's destination.
struct UdpFlow : std::enable_shared_from_this<UdpFlow> {
    UdpFlow(Strand s, FlowKey k, UdpFlowId i) : strand(std::move(s)), key(k), id(i) {}

    Strand strand;
    const FlowKey key;
    const UdpFlowId id;
    // On the strand:
    std::deque<std::vector<std::uint8_t>> queue;
    bool draining = false;
    bool closed = false;
    std::shared_ptr<net::DatagramConn> conn;
    std::shared_ptr<ConnectionRegistry::Entry> entry;

    // Every datagram of a flow goes to this one address, the one in its key.
    asio::ip::udp::endpoint Destination() const {
        return {ToAsio(key.dst.ip), key.dst.port};
    }

    // Callable from any thread: the work is posted to the strand that owns these fields, and the
    // captured pointer keeps the flow alive until it runs. Repeating it changes nothing in the
    // flow's own state.
    void Close() {
        asio::post(strand, [self = shared_from_this()] {
            self->closed = true;
            self->queue.clear();
            if (self->conn) self->conn->Close();
        });
    }

    static asio::awaitable<void> Drain(std::shared_ptr<UdpFlow> self,
                                       std::shared_ptr<Engine::Impl> engine) {
        Engine::Impl::Task task(engine);
        self->draining = true;
        while (!self->queue.empty() && !self->closed) {
            // Moved into the coroutine's frame, because the queue may grow or be cleared by a
            // close while the write is suspended.
            auto d = std::move(self->queue.front());
            self->queue.pop_front();
            // A failed write loses that one datagram, as UDP may; the loop goes on with the next
            // and only successful writes are counted.
            auto w = co_await self->conn->WriteTo(d, self->Destination());
            if (w && self->entry) self->entry->AddUpload(d.size());
        }
        self->draining = false;
    }

    void Enqueue(std::vector<std::uint8_t> d, std::shared_ptr<Engine::Impl> engine) {
        asio::post(strand, [self = shared_from_this(), d = std::move(d), engine]() mutable {
            if (self->closed) return;
            // A full queue refuses the newest datagram and keeps the older ones, which bounds
            // memory while a dial is slow.
            if (self->queue.size() >= kUdpQueueLimit) return engine->Count(Drop::UdpQueueFull);
            self->queue.push_back(std::move(d));
            // Until the dial has set the connection, datagrams only collect here; UdpRun starts
            // the first drain itself.
            if (self->conn && !self->draining) {
                asio::co_spawn(self->strand, Drain(self, engine), asio::detached);
            }
        });
    }
};

void Engine::Impl::HandleUdp(std::span<std::uint8_t> frame, const PacketView& v) {
    // Checked before the table is touched, so discovery traffic takes no flow slots.
    if (IsMulticastOrBroadcast(v.dst)) return Count(Drop::Multicast);
    if (stopping.load()) return Count(Drop::NoFlow);
    const FlowKey key{v.source(), v.destination()};
    std::unique_lock lk(mu);
    auto ref = udp.Acquire(key, Clock::now());
    if (!ref) {
        lk.unlock();
        return Count(Drop::TableFull);
    }
    std::shared_ptr<UdpFlow> flow;
    // The table slot and the flow object are filled under the same lock, so the next datagram with
    // this key finds both.
    if (ref->created) {
        flow = std::make_shared<UdpFlow>(asio::make_strand(io), key, ref->id);
        udpFlows[ref->id.slot] = flow;
    } else {
        flow = udpFlows[ref->id.slot];
    }
    lk.unlock();
    if (!flow) return Count(Drop::NoFlow);
    const auto pkt = frame.subspan(kHdr);
    // Copies just the payload, since the reader overwrites the frame buffer with its next packet.
    flow->Enqueue(std::vector<std::uint8_t>(pkt.begin() + static_cast<std::ptrdiff_t>(v.payloadOffset),
                                            pkt.begin() + static_cast<std::ptrdiff_t>(v.payloadOffset + v.payloadSize)),
                  shared_from_this());
    if (ref->created) {
        udpFlowCount.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(flow->strand, UdpRun(shared_from_this(), flow), asio::detached);
    }
}

// Runs on the flow's strand from dial to end: it registers the flow, dials, starts the queue
// moving, then turns replies into packets until the connection fails or is closed.
asio::awaitable<void> Engine::Impl::UdpRun(std::shared_ptr<Impl> self, std::shared_ptr<UdpFlow> flow) {
    Task task(self);
    if (self->options.connections) {
        // Weak: the flow holds its entry, so a strong capture would keep both alive forever.
        flow->entry = self->options.connections->Add(
            "udp", ToString(flow->key.src), ToString(flow->key.dst),
            [w = std::weak_ptr<UdpFlow>(flow)] {
                if (auto f = w.lock()) f->Close();
            });
    }
    // Registered before the dial, so a stop can mark the flow closed while the dial is still
    // waiting.
    const auto liveId = self->AddLive([w = std::weak_ptr<UdpFlow>(flow)] {
        if (auto f = w.lock()) f->Close();
    });
    DialResult<net::DatagramConn> res =
        std::unexpected(DialFailure{Error("no dialer registered"), Route{}});
    if (auto dialer = self->options.dialers->Get()) {
        res = co_await dialer->DialUDP(MetaOf(flow->key, FlowMetadata::Network::UDP));
    }
    const Route& route = res ? res->route : res.error().route;
    if (flow->entry && !route.target.empty()) flow->entry->SetRoute(route.target, route.rule);
    // A close during the dial found no connection to end, so the one that arrives late is closed
    // here.
    if (!res || flow->closed || self->stopping.load()) {
        if (res) res->conn->Close();
        if (!res) {
            log::Debug("[route-tun] udp {} -> {} refused: {}", ToString(flow->key.src),
                       ToString(flow->key.dst), res.error().error.message);
        }
        self->RemoveLive(liveId);
        self->EndUdp(flow);
        co_return;
    }
    // No suspension lies between the check above and this line, so on the strand no close can slip
    // in and miss the connection.
    flow->conn = res->conn;
    if (!flow->queue.empty() && !flow->draining) {
        asio::co_spawn(flow->strand, UdpFlow::Drain(flow, self), asio::detached);
    }

    // Replies: received straight behind the room the packet headers take.
    const Family f = flow->key.src.ip.family;
    const std::size_t room = UdpHeaderRoom(f);
    // One buffer serves all replies. If the headers need 28 bytes, the payload starts 28 bytes
    // after the virtio header and may take 65507 bytes, and the packet never has to be moved
    // together.
    std::vector<std::uint8_t> buf(kHdr + 65535);
    for (;;) {
        auto payload = std::span(buf).subspan(kHdr + room, 65535 - room);
        auto d = co_await flow->conn->ReadFrom(payload);
        if (!d || flow->closed) break;
        const Endpoint from{FromAsio(d->from.address()), d->from.port()};
        if (from != flow->key.dst) continue;  // a symmetric mapping: one peer only
        // An all-zero virtio header tells the kernel that no checksum or segmentation is left to
        // do.
        std::fill_n(buf.begin(), kHdr, std::uint8_t{0});
        auto n = BuildUdpPacket(std::span(buf).subspan(kHdr), flow->key.dst, flow->key.src,
                                payload.first(d->size));
        if (!n) continue;
        self->WriteFrame(std::span(buf.data(), kHdr + *n));
        if (flow->entry) flow->entry->AddDownload(d->size);
        // Replies have to report their time too, as outgoing datagrams do through Acquire. The
        // guard ends with the loop body, so the lock is not held across the next read.
        std::lock_guard lk(self->mu);
        self->udp.Touch(flow->id, Clock::now());
    }
    self->RemoveLive(liveId);
    self->EndUdp(flow);
}

void Engine::Impl::EndUdp(const std::shared_ptr<UdpFlow>& flow) {
    flow->Close();
    std::lock_guard lk(mu);
    // The reaper may have removed this flow already and its slot may serve a new one. Comparing
    // the pointers keeps the newcomer's entry in place.
    if (auto it = udpFlows.find(flow->id.slot); it != udpFlows.end() && it->second == flow) {
        udpFlows.erase(it);
        udp.Remove(flow->id);
    }
}

// Every five seconds, clears out idle mappings and dialed connections that were never accepted.
// Victims are gathered under the lock and closed after it, so closing does not hold up the reader.
asio::awaitable<void> Engine::Impl::Reaper(std::shared_ptr<Impl> self) {
    Task task(self);
    for (;;) {
        self->reapTimer.expires_after(kReapInterval);
        auto [ec] = co_await self->reapTimer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || self->stopping.load()) co_return;
        const auto now = Clock::now();
        std::vector<std::shared_ptr<UdpFlow>> expired;
        std::vector<std::shared_ptr<net::StreamConn>> abandoned;
        {
            std::lock_guard lk(self->mu);
            self->nat->Reap(now);
            self->udp.Reap(now, [&](UdpFlowId id) {
                if (auto it = self->udpFlows.find(id.slot);
                    it != self->udpFlows.end() && it->second->id == id) {
                    expired.push_back(it->second);
                    self->udpFlows.erase(it);
                }
            });
            for (auto it = self->pending.begin(); it != self->pending.end();) {
                // Only Ready entries age here, as a dial has its own deadline. Checked once per
                // pass, an entry can outlive the timeout by about five seconds.
                if (it->second.state == Pending::State::Ready && now - it->second.since > kAcceptTimeout) {
                    abandoned.push_back(it->second.conn);
                    // The mapping goes with the entry; a later segment must not be steered to a
                    // listener where nothing waits for it.
                    self->nat->Close(it->first, now);
                    it = self->pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& f : expired) f->Close();
        for (auto& c : abandoned) c->Close();
        self->icmp->Reap(now);
    }
}

// Asks every known flow to end without waiting for any. The closers are copied and called outside
// the lock, because ending flows take it themselves to leave the tables.
void Engine::Impl::StopAll() {
    std::vector<std::function<void()>> closers;
    std::vector<std::shared_ptr<net::StreamConn>> dialed;
    std::vector<std::shared_ptr<UdpFlow>> flows;
    {
        std::lock_guard lk(mu);
        for (auto& [id, c] : live) closers.push_back(c);
        for (auto& [fake, p] : pending)
            if (p.conn) dialed.push_back(p.conn);
        // A dial still under way finds its entry gone when it resumes and closes what it obtained.
        pending.clear();
        for (auto& [slot, f] : udpFlows) flows.push_back(f);
        udpFlows.clear();
    }
    for (auto& c : closers) c();
    for (auto& c : dialed) c->Close();
    for (auto& f : flows) f->Close();
    icmp->Close();
}

// ---- Engine ---------------------------------------------------------------------------------

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() { Destroy(); }

// Builds the engine in dependency order: listeners, the NAT that needs their ports, the ICMP side
// and the eventfd, then the coroutines and the reader. A failure returns before any of these run,
// so nothing has to be stopped.
Result<std::shared_ptr<Engine>> Engine::Create(std::shared_ptr<LinuxTunDevice> device,
                                               EngineOptions options, asio::io_context& io) {
    if (!device || device->fd() < 0) return fail("capture device is not open");
    if (!options.dialers) return fail("capture engine needs a dialer slot");
    const auto& dc = device->config();

    // Listeners on the device's own addresses; the NAT steers every captured connection to them.
    auto listen = [&](tcp::acceptor& acc, const IpAddr& ip) -> Result<Endpoint> {
        boost::system::error_code ec;
        // Port 0 lets the kernel pick a free port, which is read back below. Each later step runs
        // only while no error is set, so the first failure is the one reported.
        const tcp::endpoint ep(ToAsio(ip), 0);
        acc.open(ep.protocol(), ec);
        if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
        // The device's IPv6 address stays tentative for a moment after it was added, even
        // without duplicate-address detection; binding to it must not fail in that window.
        if (int on = 1; !ec && ::setsockopt(acc.native_handle(), SOL_IP, IP_FREEBIND, &on, sizeof on) != 0) {
            ec = boost::system::error_code(errno, boost::system::system_category());
        }
        if (!ec && ip.family == Family::V6) acc.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(4096, ec);
        if (ec) return failf("listen on {}: {}", ToString(ip), ec.message());
        return Endpoint{ip, acc.local_endpoint().port()};
    };

    // splice into a socket whose peer is gone raises SIGPIPE, and unlike send it takes no
    // MSG_NOSIGNAL: without this, one application closing its connection at the wrong moment
    // would end the whole service.
    std::signal(SIGPIPE, SIG_IGN);

    // A DIRECT flow holds two sockets and two pipes: the usual soft limit of 1024 descriptors
    // would cap the engine near 170 flows, far below its tables. The hard limit is the
    // administrator's bound and stays.
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }

    NatConfig nc;
    nc.capacity = options.natCapacity;
    auto impl = std::make_shared<Impl>(io, device, options);
    auto l4 = listen(impl->acceptor4, dc.address4);
    if (!l4) return std::unexpected(l4.error());
    impl->listener4 = *l4;
    if (device->hasIpv6()) {
        auto l6 = listen(impl->acceptor6, dc.address6);
        if (!l6) return std::unexpected(l6.error());
        impl->listener6 = *l6;
    }
    nc.listener4 = impl->listener4;
    nc.listener6 = impl->listener6;
    impl->nat.emplace(nc);

    // Impl owns the ICMP object, so its callback holds Impl weakly; a strong pointer would keep
    // both alive for good.
    impl->icmp = std::make_shared<IcmpEcho>(
        io, [w = std::weak_ptr<Impl>(impl)](std::span<const std::uint8_t> packet) {
            if (auto self = w.lock()) {
                std::vector<std::uint8_t> frame(kHdr + packet.size(), 0);
                std::copy(packet.begin(), packet.end(), frame.begin() + kHdr);
                self->WriteFrame(frame);
            }
        });

    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) return failf("eventfd: {}", std::strerror(errno));

    asio::co_spawn(impl->control, Impl::AcceptLoop(impl, impl->acceptor4), asio::detached);
    if (device->hasIpv6()) {
        asio::co_spawn(impl->control, Impl::AcceptLoop(impl, impl->acceptor6), asio::detached);
    }
    asio::co_spawn(impl->control, Impl::Reaper(impl), asio::detached);
    // The thread uses a plain pointer, which holds because Destroy joins it before the engine lets
    // go of Impl.
    impl->reader = std::thread([raw = impl.get()] { raw->ReadLoop(); });
    log::Debug("[route-tun] engine listening on {} and {}", ToString(impl->listener4),
               device->hasIpv6() ? ToString(impl->listener6) : std::string("(no IPv6)"));

    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

// Stops reading without ending flows: packets wait in the device's own queue meanwhile. The wake
// makes a reader asleep in poll notice at once.
void Engine::Pause() {
    impl_->paused.store(true);
    impl_->Wake();
}

void Engine::Resume() {
    impl_->paused.store(false);
    impl_->Wake();
}

// Blocks the caller, and the flows need io threads to finish; called from the only io thread, it
// would wait out the full limit. The exchange lets the destructor follow an explicit call without
// a second shutdown.
void Engine::Destroy() {
    auto& s = *impl_;
    if (s.stopping.exchange(true)) return;
    // Posted because the acceptors and the timer are in use on this strand and must not be touched
    // from another thread.
    asio::post(s.control, [impl = impl_] {
        boost::system::error_code ec;
        impl->acceptor4.close(ec);
        impl->acceptor6.close(ec);
        impl->reapTimer.cancel();
    });
    s.StopAll();
    // Every flow was asked to end; wait (bounded) until their tasks let go of their sockets. The
    // device is still read meanwhile, so the FINs and resets of those closes reach the
    // applications instead of leaving them waiting on a connection nobody serves.
    const auto until = Clock::now() + std::chrono::seconds(4);
    while (s.tasks.load() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closed sockets still have their last segments to send, and those need the reader to carry
    // them back to the applications.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.readerStop.store(true);
    s.Wake();
    if (s.reader.joinable()) s.reader.join();
    ReleaseSplicePipes();
    if (s.tasks.load() > 0) {
        log::Warn("[route-tun] {} flow tasks still ending after stop", s.tasks.load());
    }
    // Closed only after the join, since the reader polls this descriptor until it leaves its loop.
    if (s.wakeFd >= 0) {
        ::close(s.wakeFd);
        s.wakeFd = -1;
    }
    const auto st = Stats();
    log::Info("[route-tun] engine stopped: {} packets in, {} out, {} tcp and {} udp flows, {} refused",
              st.packetsIn, st.packetsOut, st.tcpFlows, st.udpFlows, st.refused);
    for (std::size_t i = 0; i < st.dropped.size(); ++i) {
        if (st.dropped[i] > 0) {
            log::Info("[route-tun] dropped ({}): {}", ToString(static_cast<Drop>(i)), st.dropped[i]);
        }
    }
}

// Each counter is read on its own while others may move, so the figures need not belong to one
// instant.
EngineStats Engine::Stats() const {
    EngineStats st;
    st.packetsIn = impl_->packetsIn.load();
    st.packetsOut = impl_->packetsOut.load();
    st.tcpFlows = impl_->tcpFlows.load();
    st.udpFlows = impl_->udpFlowCount.load();
    st.refused = impl_->refused.load();
    for (std::size_t i = 0; i < st.dropped.size(); ++i) st.dropped[i] = impl_->dropped[i].load();
    return st;
}

std::size_t Engine::OpenFlows() const {
    std::lock_guard lk(impl_->mu);
    return impl_->live.size() + impl_->pending.size() + impl_->udpFlows.size();
}

}  // namespace tavro::tun

#endif  // __linux__
