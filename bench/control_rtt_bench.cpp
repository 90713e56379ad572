// Request round trips through the control server: N clients, each with its own connection,
// sending "version" requests one after another. The server logs every exchange to a rotating
// file at the default level, as in production.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "control/ws_server.hpp"
#include "core/log.hpp"
#include "core/rotating_file.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::uint16_t serverPort() {
    static std::once_flag once;
    // Left alive on purpose: the io threads keep running until the process exits.
    static auto* server = new std::shared_ptr<tavro::control::WSServer>();
    std::call_once(once, [] {
        auto dir = std::filesystem::temp_directory_path() / "tavro-bench-log";
        std::filesystem::create_directories(dir);
        auto file = std::make_shared<tavro::log::RotatingFile>(
            tavro::log::RotatingFileOptions{.path = (dir / "service.log").string()});
        (void)file->open();
        tavro::log::SetSink(file);
        tavro::control::WSServer::Options o;
        o.port = 0;
        o.installPusher = false;
        *server = tavro::control::WSServer::New(o);
        (void)(*server)->Start();
    });
    return (*server)->Port();
}

void BM_ControlRoundTrip(benchmark::State& state) {
    std::uint16_t port = serverPort();
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    const std::string request = R"({"request_id":"b","action":"version","params":null})";
    beast::flat_buffer buf;
    for (auto _ : state) {
        ws.write(asio::buffer(request));
        buf.clear();
        ws.read(buf);
        benchmark::DoNotOptimize(buf.size());
    }
    state.SetItemsProcessed(state.iterations());
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
}

BENCHMARK(BM_ControlRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace
