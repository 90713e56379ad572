// The capture device and the stack over it, as the route manager drives them. The engine in
// this folder implements them on the host's TUN device; tests hand in fakes.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

namespace tavro::tun {

class Device {
  public:
    virtual ~Device() = default;
    virtual std::string Name() const = 0;
    virtual std::string Type() const = 0;  // "tun"
    virtual void Close() = 0;
};

class Stack {
  public:
    virtual ~Stack() = default;
    // Stop and start taking packets from the device; flows in progress keep their sockets.
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // Closes every flow and every socket the stack opened. May block; the caller bounds the wait.
    virtual void Destroy() = 0;
};

class StackFactory {
  public:
    virtual ~StackFactory() = default;
    virtual Result<std::shared_ptr<Device>> OpenDevice(const std::string& name, int mtu) = 0;
    // The stack hands its flows to the dialer slot the factory was built with.
    virtual Result<std::shared_ptr<Stack>> CreateStack(std::shared_ptr<Device> device) = 0;
};

}  // namespace tavro::tun
