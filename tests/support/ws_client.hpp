// A blocking WebSocket and HTTP client for driving the control server in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tavro::test {

struct HttpReply {
    int status = 0;
    std::string body;
};

// One plain HTTP/1.1 request to 127.0.0.1:port; status 0 when the exchange failed.
HttpReply HttpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {});

class WsTestClient {
public:
    struct Options {
        std::optional<std::string> host;  // Host header; default "127.0.0.1:<port>"
        std::optional<std::string> origin;
    };
    // Connects and upgrades; on refusal returns null and sets `status` to the HTTP status.
    static std::unique_ptr<WsTestClient> Connect(std::uint16_t port, Options opts = {},
                                                 int* status = nullptr);

    bool Send(const std::string& text, bool binary = false);
    // The next text message, or nullopt on close, error or time-out.
    std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(5));
    void Close(std::uint16_t code = 1000);

private:
    WsTestClient() = default;
    boost::asio::io_context io_;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
    boost::beast::flat_buffer readBuf_;
    bool reading_ = false;
    std::optional<boost::beast::error_code> readResult_;
};

// Picks a currently free TCP port on 127.0.0.1.
std::uint16_t FreePort();

}  // namespace tavro::test
