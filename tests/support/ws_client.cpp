/*
 * Blocking HTTP and WebSocket calls to a server on 127.0.0.1. HttpRequest opens a connection for a
 * single exchange, while a WsTestClient made by Connect keeps one upgraded connection and its own
 * io_context, which runs only inside Read and Close. The state of a pending read lives in the
 * client between calls, with no lock around it, so a client belongs to one thread at a time.
 */
#include "support/ws_client.hpp"

#include <boost/beast/http.hpp>

namespace tavro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HttpReply HttpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(5));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set replaces a field of the same name, so a caller's Host overrides the one above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.prepare_payload();
    http::write(stream, req, ec);
    if (ec) return {};
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    if (ec) return {};
    return {static_cast<int>(res.result_int()), res.body()};
}

std::unique_ptr<WsTestClient> WsTestClient::Connect(std::uint16_t port, Options opts,
                                                    int* status) {
    std::unique_ptr<WsTestClient> c(new WsTestClient());
    c->ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(c->io_);
    beast::error_code ec;
    auto& lowest = beast::get_lowest_layer(*c->ws_);
    lowest.expires_after(std::chrono::seconds(5));
    lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return nullptr;
    if (opts.origin) {
        c->ws_->set_option(websocket::stream_base::decorator(
            [origin = *opts.origin](websocket::request_type& req) {
                req.set(http::field::origin, origin);
            }));
    }
    websocket::response_type res;
    std::string host = opts.host.value_or("127.0.0.1:" + std::to_string(port));
    c->ws_->handshake(res, host, "/ws", ec);
    // Written before the error check: a refused upgrade sets ec but leaves the server's reply in
    // res, for example a 403. A failed connect returns earlier and leaves *status untouched.
    if (status) *status = static_cast<int>(res.result_int());
    if (ec) return nullptr;
    // The 5 s expiry would otherwise cut off later asynchronous reads; Read brings its own limit.
    lowest.expires_never();
    return c;
}

bool WsTestClient::Send(const std::string& text, bool binary) {
    beast::error_code ec;
    ws_->binary(binary);
    ws_->write(asio::buffer(text), ec);
    return !ec;
}

std::optional<std::string> WsTestClient::Read(std::chrono::milliseconds limit) {
    // A synchronous read ignores the stream's expiry, and a cancelled or timed-out read leaves
    // the WebSocket unusable; so the read stays pending past the limit and the next call goes
    // on waiting for it.
    if (!reading_) {
        reading_ = true;
        readResult_.reset();
        ws_->async_read(readBuf_, [this](beast::error_code ec, std::size_t) { readResult_ = ec; });
    }
    // A context that ran out of work is stopped, and run_for would return at once without this.
    io_.restart();
    io_.run_for(limit);
    if (!readResult_) return std::nullopt;
    reading_ = false;
    if (*readResult_) return std::nullopt;
    std::string text = beast::buffers_to_string(readBuf_.data());
    // async_read appends, so the buffer must be empty before the next message.
    readBuf_.consume(readBuf_.size());
    return text;
}

void WsTestClient::Close(std::uint16_t code) {
    // A pending read takes the peer's close frame; otherwise the close reads it itself.
    io_.restart();
    ws_->async_close(websocket::close_reason(code), [](beast::error_code) {});
    io_.run_for(std::chrono::seconds(2));
}

std::uint16_t FreePort() {
    asio::io_context io;
    // Port 0 lets the system choose; the acceptor closes on return, leaving the number for the
    // caller to bind.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acc.local_endpoint().port();
}

}  // namespace tavro::test
