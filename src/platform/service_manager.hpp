// Registration of the service with the platform's service manager (launchd on macOS, systemd on
// Linux). Commands run through CommandRunner and files live below a root directory, so both
// implementations are tested anywhere with a fake runner and a temporary root.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "platform/command_runner.hpp"

namespace tavro::platform {

enum class ServiceStatus : int { Unknown = 0, Running = 1, Stopped = 2 };

using OptionValue = std::variant<bool, int, std::string>;

struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string description;
    std::string executable;  // absolute path started by the manager, without arguments
    std::vector<std::pair<std::string, OptionValue>> options;
};

// The definition the service registers itself with.
ServiceDefinition TavroServiceDefinition(std::string executable);

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual Result<> Install() = 0;
    virtual Result<> Uninstall() = 0;
    virtual Result<> Start() = 0;
    virtual Result<> Stop() = 0;
    virtual Result<> Restart() = 0;
    virtual Result<ServiceStatus> Status() = 0;
};

class LaunchdManager : public ServiceManager {
public:
    LaunchdManager(ServiceDefinition def, CommandRunner& runner, std::string root = "/");
    Result<> Install() override;
    Result<> Uninstall() override;
    Result<> Start() override;
    Result<> Stop() override;
    Result<> Restart() override;
    Result<ServiceStatus> Status() override;

    std::string JobPath() const;  // /Library/LaunchDaemons/<name>.plist below the root
    static std::string RenderPlist(const ServiceDefinition& def);

private:
    ServiceDefinition def_;
    CommandRunner& runner_;
    std::string root_;
};

class SystemdManager : public ServiceManager {
public:
    SystemdManager(ServiceDefinition def, CommandRunner& runner, std::string root = "/");
    Result<> Install() override;
    Result<> Uninstall() override;
    Result<> Start() override;
    Result<> Stop() override;
    Result<> Restart() override;
    Result<ServiceStatus> Status() override;

    std::string UnitPath() const;  // /etc/systemd/system/<name>.service below the root
    static std::string RenderUnit(const ServiceDefinition& def);

private:
    Result<> systemctl(std::vector<std::string> args);

    ServiceDefinition def_;
    CommandRunner& runner_;
    std::string root_;
};

// The implementation for the platform this binary was built for.
Result<std::unique_ptr<ServiceManager>> NewServiceManager(const ServiceDefinition& def);

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace tavro::platform
