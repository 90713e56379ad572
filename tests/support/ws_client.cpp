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
    if (status) *status = static_cast<int>(res.result_int());
    if (ec) return nullptr;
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
    beast::flat_buffer buf;
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).expires_after(limit);
    ws_->read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
}

void WsTestClient::Close(std::uint16_t code) {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(2));
    ws_->close(websocket::close_reason(code), ec);
}

std::uint16_t FreePort() {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acc.local_endpoint().port();
}

}  // namespace tavro::test
