// The capture device on Linux: /dev/net/tun in layer-3 mode with the virtio-net header, so the
// kernel hands over and accepts whole 64 KiB TCP segments with checksums still to finish
// (offload), which is what lets the engine keep up with the physical link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "tun/endpoint.hpp"
#include "tun/stack.hpp"

namespace tavro::tun {

struct DeviceConfig {
    std::string name = "utun777";
    int mtu = 1350;
    IpAddr address4 = IpAddr::V4(0xC6120001);  // 198.18.0.1/15
    int prefix4 = 15;
    IpAddr address6;                            // fd54:6176:726f::1/64, set by OpenTunDevice
    int prefix6 = 64;
    // Packets the kernel may queue towards the engine before it drops; bursts of a fast sender
    // overrun the default of 500.
    int txQueueLength = 1000;
};

DeviceConfig DefaultDeviceConfig();

class LinuxTunDevice final : public Device {
  public:
    ~LinuxTunDevice() override;
    std::string Name() const override { return name_; }
    std::string Type() const override { return "tun"; }
    void Close() override;

    int fd() const { return fd_; }
    const DeviceConfig& config() const { return config_; }
    bool hasIpv6() const { return hasIpv6_; }

  private:
    friend Result<std::shared_ptr<LinuxTunDevice>> OpenTunDevice(const DeviceConfig& config);
    LinuxTunDevice() = default;
    int fd_ = -1;
    std::string name_;
    DeviceConfig config_;
    bool hasIpv6_ = false;
};

// Creates (or attaches to) the device, turns on offload, and gives it its MTU, queue length and
// addresses, then brings it up. The IPv6 address is best effort: a host without IPv6 still
// captures IPv4.
Result<std::shared_ptr<LinuxTunDevice>> OpenTunDevice(const DeviceConfig& config);

}  // namespace tavro::tun
