// tavroctl: a small command-line client of the service's control protocol.
//
//   tavroctl [--url URL] [--timeout SECONDS] ACTION [JSON-PARAMS]
//   tavroctl [--url URL] --events [SECONDS]
//   tavroctl [--url URL] explain NAME
//
// A request prints the response envelope on one line. Exit status: 0 when the service answered
// code 0, 2 when it answered another code, 1 when no answer could be had.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "core/json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kUsage =
    "usage: tavroctl [--url URL] [--timeout SECONDS] ACTION [JSON-PARAMS]\n"
    "       tavroctl [--url URL] --events [SECONDS]\n"
    "       tavroctl [--url URL] explain NAME\n"
    "default URL: ws://127.0.0.1:1777/ws (or $TAVRO_CONTROL_PORT)\n";

struct Target {
    std::string host, port, path;
};

bool parseUrl(const std::string& text, Target& t) {
    auto u = boost::urls::parse_uri(text);
    if (!u || (u->scheme() != "ws")) return false;
    t.host = std::string(u->host());
    t.port = u->has_port() ? std::string(u->port()) : "80";
    t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    return !t.host.empty();
}

std::string requestId() {
    std::random_device rd;
    std::mt19937_64 g(rd());
    return std::to_string(g());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string url;
    if (const char* port = std::getenv("TAVRO_CONTROL_PORT"); port && *port) {
        url = std::string("ws://127.0.0.1:") + port + "/ws";
    } else {
        url = "ws://127.0.0.1:1777/ws";
    }
    int timeoutSec = 120;
    bool events = false;
    double eventSeconds = -1;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--url" && i + 1 < args.size()) {
            url = args[++i];
        } else if (a == "--timeout" && i + 1 < args.size()) {
            timeoutSec = std::atoi(args[++i].c_str());
        } else if (a == "--events") {
            events = true;
            if (i + 1 < args.size() && args[i + 1].find_first_not_of("0123456789.") ==
                                           std::string::npos) {
                eventSeconds = std::atof(args[++i].c_str());
            }
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else {
            rest.push_back(a);
        }
    }
    if (!events && rest.empty()) {
        std::cerr << kUsage;
        return 1;
    }

    tavro::json request;
    if (!events) {
        std::string action = rest[0];
        tavro::json params = nullptr;
        if (action == "explain") {
            if (rest.size() < 2) {
                std::cerr << kUsage;
                return 1;
            }
            action = "explain_match";
            params = {{"query", rest[1]}};
        } else if (rest.size() >= 2) {
            auto parsed = tavro::ParseJson(rest[1]);
            if (!parsed) {
                std::cerr << "tavroctl: params are not JSON: " << parsed.error().message << "\n";
                return 1;
            }
            params = *parsed;
        }
        request = {{"request_id", requestId()}, {"action", action}, {"params", params}};
    }

    Target t;
    if (!parseUrl(url, t)) {
        std::cerr << "tavroctl: bad URL: " << url << "\n";
        return 1;
    }

    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        websocket::stream<beast::tcp_stream> ws(io);
        auto results = resolver.resolve(t.host, t.port);
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        beast::get_lowest_layer(ws).connect(results);
        ws.handshake(t.host + ":" + t.port, t.path);
        auto deadline = std::chrono::steady_clock::now() +
                        (events ? (eventSeconds < 0 ? std::chrono::seconds(365L * 24 * 3600)
                                                    : std::chrono::milliseconds(static_cast<long>(
                                                          eventSeconds * 1000)))
                                : std::chrono::seconds(timeoutSec));
        if (!events) ws.write(asio::buffer(tavro::Dump(request)));
        for (;;) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            beast::get_lowest_layer(ws).expires_after(left);
            beast::flat_buffer buf;
            beast::error_code ec;
            ws.read(buf, ec);
            if (ec == beast::error::timeout) break;
            if (ec) {
                std::cerr << "tavroctl: " << ec.message() << "\n";
                return 1;
            }
            std::string text = beast::buffers_to_string(buf.data());
            auto msg = tavro::ParseJson(text);
            if (!msg || !msg->is_object()) continue;
            if (events) {
                if ((*msg)["type"] == "event") std::cout << text << std::endl;
                continue;
            }
            if ((*msg)["type"] == "response" && msg->contains("request") &&
                (*msg)["request"].is_object() &&
                (*msg)["request"].value("request_id", "") == request["request_id"]) {
                std::cout << text << std::endl;
                int code = (*msg)["content"].value("code", 0);
                return code == 0 ? 0 : 2;
            }
        }
        if (events) return 0;
        std::cerr << "tavroctl: no answer within " << timeoutSec << " s\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tavroctl: " << e.what() << "\n";
        return 1;
    }
}
