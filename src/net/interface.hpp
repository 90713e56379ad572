// Which interface carries the machine's traffic, which physical interfaces exist. The operating
// system is reached only through InterfaceSource, so the choice itself is plain logic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace tavro::net {

struct Interface {
    int Index = 0;
    std::string IP;  // one IPv4 address, dotted text
    std::string Name;
    std::string Gateway;  // IPv4 text, empty when none was found

    bool operator==(const Interface&) const = default;
};

// One entry of the operating system's interface list.
struct SystemInterface {
    int index = 0;
    std::string name;
    bool up = false;
    bool running = false;
    std::string hardwareAddr;  // "aa:bb:cc:dd:ee:ff", empty when the interface has none
    std::vector<boost::asio::ip::address> addresses;  // in the system's order
};

class InterfaceSource {
  public:
    virtual ~InterfaceSource() = default;
    // Interfaces in system order.
    virtual Result<std::vector<SystemInterface>> List() = 0;
    virtual Result<std::string> GatewayFor(const std::string& name) = 0;
};

// The platform's source: getifaddrs plus the kernel routing table on Linux, getifaddrs plus
// netstat/ifconfig pipelines on macOS.
InterfaceSource& DefaultInterfaceSource();

bool isVirtual(InterfaceSource& source, std::string_view name);
int priority(const SystemInterface& iface, const boost::asio::ip::address_v4& ip);
std::optional<Interface> GetPrimaryInterface(InterfaceSource& source);
std::optional<Interface> GetPrimaryInterface();
std::vector<Interface> getAllInterfaces(InterfaceSource& source);

// The VPN's own device must never become the primary interface: routes would then point the
// tunnel at itself. The capture engine names its device here; "utun777" is known from the start.
void SetVpnDeviceName(std::string name);
bool isVpnDevice(std::string_view name);

// IPv4 view of an address: plain IPv4, or IPv4-mapped IPv6.
std::optional<boost::asio::ip::address_v4> asIPv4(const boost::asio::ip::address& a);
bool isLinkLocal(const boost::asio::ip::address_v4& a);
bool isPrivate(const boost::asio::ip::address_v4& a);

// Loopback, private (10/8, 172.16/12, 192.168/16), unique-local (fc00::/7) and link-local
// (169.254/16, fe80::/10) sources; an IPv4-mapped IPv6 address counts as its IPv4 address.
// Whatever listens beyond loopback in router mode (the control server, the local proxy) serves
// only these, which keeps it to the LAN.
bool IsLocalNetworkSource(const boost::asio::ip::address& source);

}  // namespace tavro::net
