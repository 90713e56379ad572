/*
 * Opens one packet endpoint on the manager and plays the client on it: packs a query, writes it,
 * waits for the reply and keeps the address records. A failed write, read or parse moves on to the
 * next type, and the AAAA pass runs only while `found` is empty.
 */
#include "dns/name_lookup.hpp"

#include <random>

#include "dns/packet_conn.hpp"

namespace tavro::dns {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<asio::ip::address>>> LookupName(
    std::shared_ptr<PacketConnManager> manager, std::string name) {
    auto conn = manager->NewDNSPacketConn();
    if (!conn) co_return std::unexpected(conn.error());
    static thread_local std::minstd_rand ids{std::random_device{}()};
    std::vector<asio::ip::address> found;
    // Returned as it stands when the replies parse but hold no address. If the A read times out
    // and the AAAA reply is empty, the timeout stays in `last` and is what the caller gets.
    Error last("lookup " + name + ": no address");
    std::vector<std::uint8_t> buf(kMaxMessage);
    for (std::uint16_t type : {kTypeA, kTypeAAAA}) {
        auto query = Message::Query(name, type, static_cast<std::uint16_t>(ids()));
        if (!query) co_return failWrap("lookup " + name, query.error());
        auto wire = query->Pack();
        if (!wire) co_return failWrap("lookup " + name, wire.error());
        if (auto w = co_await (*conn)->WriteTo(*wire, {}); !w) {
            last = w.error();
            continue;
        }
        auto got = co_await (*conn)->ReadFrom(buf);
        if (!got) {
            last = got.error();
            continue;
        }
        auto answer = Message::Parse(std::span(buf.data(), got->size));
        if (!answer) {
            last = answer.error();
            continue;
        }
        for (const auto& r : answer->Answers()) {
            if (r.type != type) continue;
            boost::system::error_code ec;
            auto a = asio::ip::make_address(r.data, ec);
            if (!ec) found.push_back(a);
        }
        if (!found.empty()) break;
    }
    (*conn)->Close();
    if (found.empty()) co_return std::unexpected(last);
    co_return found;
}

}  // namespace tavro::dns
