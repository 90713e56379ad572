// The SOCKS5 conversation with one client: method choice, user/password when required, then a
// CONNECT (relayed) or a UDP ASSOCIATE (see udp_association.cpp). Every message is read to its
// exact length, so nothing of the client's data is consumed early; a malformed message gets the
// protocol's failure reply where RFC 1928 has one and the connection is closed.
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "inbound/session.hpp"
#include "inbound/udp_association.hpp"

namespace tavro::inbound {

namespace asio = boost::asio;

namespace {

// async_read completes when the buffer is full or on an error, so a true result means every byte
// arrived; end of stream comes back as an error code, not an exception. An empty buffer succeeds
// at once, which covers an empty user name or password.
asio::awaitable<bool> readExactly(asio::ip::tcp::socket& s, std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), buf.size()),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// The span does not own its bytes, so the caller has to keep them alive until the awaited call
// ends.
asio::awaitable<bool> writeAll(asio::ip::tcp::socket& s, std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> reply(asio::ip::tcp::socket& s, ReplyCode code) {
    // The temporary vector lives until the end of the full expression, which includes the wait for
    // the write.
    co_return co_await writeAll(s, EncodeReply(code));
}

// RFC 1929: 01 ulen user plen password; answered 01 00 (success) or 01 01.
asio::awaitable<bool> authenticate(LocalProxy::Shared& shared, asio::ip::tcp::socket& s) {
    std::array<std::uint8_t, 2> head{};
    // A wrong version ends the exchange with no status reply; the caller returns on any false.
    if (!co_await readExactly(s, head) || head[0] != kUserPasswordVersion) co_return false;
    // The length is a single byte, so the client can make this allocate at most 255 bytes.
    std::string user(head[1], '\0');
    if (!co_await readExactly(s, std::span(reinterpret_cast<std::uint8_t*>(user.data()), user.size())))
        co_return false;
    std::array<std::uint8_t, 1> plen{};
    if (!co_await readExactly(s, plen)) co_return false;
    std::string password(plen[0], '\0');
    if (!co_await readExactly(
            s, std::span(reinterpret_cast<std::uint8_t*>(password.data()), password.size())))
        co_return false;
    const bool ok = shared.CredentialsMatch(user, password);
    const std::array<std::uint8_t, 2> status{kUserPasswordVersion, std::uint8_t(ok ? 0 : 1)};
    // The status is written for a refusal too, so the client learns of it before the session ends.
    if (!co_await writeAll(s, status)) co_return false;
    if (!ok) log::Warn("[local-proxy] SOCKS5 credentials refused for user \"{}\"", user);
    co_return ok;
}

}  // namespace

asio::awaitable<void> ServeSocks5(std::shared_ptr<LocalProxy::Shared> shared, ClientConn client) {
    // Stays valid after `client` is moved below: the move passes on the shared pointer, not the
    // connection, and the awaited callee holds it from then on.
    auto& s = client.conn->socket();
    // Greeting: 05 n methods...
    std::array<std::uint8_t, 2> greeting{};
    if (!co_await readExactly(s, greeting) || greeting[0] != kSocks5Version || greeting[1] == 0) {
        co_return;
    }
    std::vector<std::uint8_t> methods(greeting[1]);
    if (!co_await readExactly(s, methods)) co_return;
    const std::uint8_t method = ChooseMethod(methods, shared->CredentialsRequired());
    const std::array<std::uint8_t, 2> choice{kSocks5Version, method};
    // The choice is sent even when it is 0xFF, so a client with no usable method is told before
    // the session ends.
    if (!co_await writeAll(s, choice) || method == kMethodNoneAcceptable) co_return;
    if (method == kMethodUserPassword && !co_await authenticate(*shared, s)) co_return;

    // Request: 05 cmd 00 atyp addr port.
    std::array<std::uint8_t, 5> head{};
    // The fifth byte is already the first of the address, because AddressLength needs it as the
    // name length of a domain. It cannot run past the request, as every address form has more
    // bytes after it.
    if (!co_await readExactly(s, head)) co_return;
    if (head[0] != kSocks5Version || head[2] != 0) {
        co_await reply(s, ReplyCode::GeneralFailure);
        co_return;
    }
    auto len = AddressLength(head[3], head[4]);
    if (!len) {
        co_await reply(s, ReplyCode::AddressNotSupported);
        co_return;
    }
    std::vector<std::uint8_t> addr(*len);
    // Puts the byte already read back in front, and the rest is read from index 1: for an
    // 11-letter name the length is 14, so 13 more bytes are awaited.
    addr[0] = head[4];
    if (!co_await readExactly(s, std::span(addr).subspan(1))) co_return;
    const std::uint8_t cmd = head[1];
    // Port 0 passes only for UDP ASSOCIATE, where a client may not know its sending port yet. For
    // other commands it fails here, before the command itself is looked at.
    auto d = DecodeAddress(head[3], addr, cmd == kCmdUdpAssociate);
    if (!d) {
        log::Debug("[local-proxy] {}: bad SOCKS5 request: {}", client.source, d.error().message);
        co_await reply(s, ReplyCode::GeneralFailure);
        co_return;
    }
    if (cmd == kCmdConnect) {
        // A coroutine lambda reaches its captures through the closure object, so that object must
        // outlive the awaitable; ConnectAndRelay holds it as a by-value parameter while it waits.
        Answer answer = [&s](DialOutcome o) -> asio::awaitable<bool> {
            ReplyCode code = ReplyCode::Succeeded;
            switch (o) {
                case DialOutcome::Connected:
                    code = ReplyCode::Succeeded;
                    break;
                case DialOutcome::Rejected:
                    code = ReplyCode::NotAllowed;
                    break;
                case DialOutcome::Unreachable:
                    code = ReplyCode::HostUnreachable;
                    break;
                case DialOutcome::TimedOut:
                    // ReplyCode has no value for a timeout, so the client sees the same code as
                    // for an unreachable host.
                    code = ReplyCode::HostUnreachable;
                    break;
            }
            co_return co_await reply(s, code);
        };
        // No early bytes are passed: the exact reads above leave whatever follows the request in
        // the socket for the relay.
        co_await ConnectAndRelay(shared, std::move(client), std::move(*d), std::move(answer));
        co_return;
    }
    if (cmd == kCmdUdpAssociate) {
        // The decoded address only had to be well formed; it is not handed on to the association.
        co_await ServeUdpAssociation(shared, std::move(client));
        co_return;
    }
    // BIND (2) ends up here like other unknown commands, after its address has been read in full.
    co_await reply(s, ReplyCode::CommandNotSupported);
}

}  // namespace tavro::inbound
