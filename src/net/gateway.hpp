// Gateway discovery. macOS has no routing-table API worth the trouble, so its gateways come from
// netstat and ifconfig pipelines (plain text, testable anywhere through the fake CommandRunner);
// Linux reads the kernel's routing table directly.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/interface.hpp"
#include "platform/command_runner.hpp"

namespace tavro::net {

bool isValidGatewayIP(std::string_view text);

// macOS: the three methods, tried in order by getGatewayForDevice.
Result<std::string> getDirectGatewayForDevice(platform::CommandRunner& runner,
                                              const std::string& name);
Result<std::string> getPhysicalDeviceGateway(platform::CommandRunner& runner,
                                             const std::string& name);
Result<std::string> getInferredGatewayForDevice(platform::CommandRunner& runner,
                                                const std::string& name);
Result<std::string> getGatewayForDevice(platform::CommandRunner& runner, InterfaceSource& source,
                                        const std::string& name);

// Linux: the gateway of `name` from the text of /proc/net/route. The device's default route
// with the lowest metric wins; without one, its first gateway route of lowest metric.
Result<std::string> gatewayFromRouteTable(std::string_view table, const std::string& name);

// getifaddrs: every interface in index order with its flags, hardware and IP addresses.
Result<std::vector<SystemInterface>> listSystemInterfaces();

// macOS source: getifaddrs plus the shell pipelines, run through `runner`.
class DarwinInterfaceSource : public InterfaceSource {
  public:
    explicit DarwinInterfaceSource(platform::CommandRunner& runner) : runner_(runner) {}
    Result<std::vector<SystemInterface>> List() override { return listSystemInterfaces(); }
    Result<std::string> GatewayFor(const std::string& name) override {
        return getGatewayForDevice(runner_, *this, name);
    }

  private:
    platform::CommandRunner& runner_;
};

// Linux source: getifaddrs plus the routing table of the calling thread's network namespace.
class LinuxInterfaceSource : public InterfaceSource {
  public:
    Result<std::vector<SystemInterface>> List() override { return listSystemInterfaces(); }
    Result<std::string> GatewayFor(const std::string& name) override;
};

}  // namespace tavro::net
