// Runs tools/speedtest_server/speedtest_server.py as a child process: a local speed-test
// server on an ephemeral loopback port. The child ends when this object goes, and also when
// the test process dies (it watches its standard input).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tavro::test {

class SpeedtestServerProcess {
public:
    // Null when python3 is missing or the server did not come up; `why` then says which.
    static std::unique_ptr<SpeedtestServerProcess> Start(const std::vector<std::string>& args,
                                                         std::string* why);
    ~SpeedtestServerProcess();

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    SpeedtestServerProcess() = default;
    Child child_;
    int port_ = 0;
};

}  // namespace tavro::test
