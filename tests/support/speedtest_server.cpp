/*
 * Starts the Python speed-test server and learns its port from the first line it prints. Start
 * returns an object only once that line is complete, and the destructor ends the child.
 */
#include "support/speedtest_server.hpp"

#include <chrono>

namespace tavro::test {

std::unique_ptr<SpeedtestServerProcess> SpeedtestServerProcess::Start(
    const std::vector<std::string>& args, std::string* why) {
    std::vector<std::string> argv{
        "python3", std::string(TAVRO_SOURCE_ROOT) + "tools/speedtest_server/speedtest_server.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto lineDone = [](const std::string& text) { return text.find('\n') != std::string::npos; };
    std::unique_ptr<SpeedtestServerProcess> p(new SpeedtestServerProcess());
    p->child_ = SpawnChild(std::move(argv), lineDone, std::chrono::seconds(20));
    // Requiring the newline as well keeps a half-written port number from being parsed.
    if (!p->child_.output.starts_with("listening ") || !lineDone(p->child_.output)) {
        if (why) *why = "speed-test server did not start (python3 missing?): " + p->child_.output;
        return nullptr;  // the destructor ends the child
    }
    // "listening " is 10 characters long, and std::stoi stops at the newline.
    p->port_ = std::stoi(p->child_.output.substr(10));
    return p;
}

SpeedtestServerProcess::~SpeedtestServerProcess() {
    EndChild(child_);
}

}  // namespace tavro::test
