// The command line of tavro-service: run the service, or administer its registration with the
// platform's service manager.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/service_manager.hpp"

namespace tavro::app {

struct CliContext {
    std::ostream& out;
    // Creates the service handle; a failure ends the command with status 1.
    std::function<Result<std::unique_ptr<platform::ServiceManager>>()> makeManager;
    // Runs the service in the foreground until it is asked to stop.
    std::function<Result<>()> runService;
};

// Dispatches argv (program path first) and returns the exit status.
int RunCli(const std::vector<std::string>& argv, CliContext& ctx);

// The usage text, without the trailing newline.
std::string_view UsageText();

// The status report for one status query.
void printStatus(std::ostream& out, const std::string& prog,
                 const Result<platform::ServiceStatus>& status);

// The real process: error reporting, the fault guard, the service manager of this platform.
int Main(int argc, char** argv);

}  // namespace tavro::app
