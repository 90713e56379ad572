// The capture device and engine of a Linux host, as the route manager opens and creates them.
#pragma once

#include <boost/asio/io_context.hpp>

#include "tun/connections.hpp"
#include "tun/dialer.hpp"
#include "tun/stack.hpp"

namespace tavro::tun {

class Engine;

class LinuxStackFactory final : public StackFactory {
  public:
    LinuxStackFactory(boost::asio::io_context& io, DialerSlot& dialers,
                      ConnectionRegistry* connections);

    Result<std::shared_ptr<Device>> OpenDevice(const std::string& name, int mtu) override;
    // Also turns on the mark of direct sockets while the stack lives, so the engine's own
    // connections never enter the device.
    Result<std::shared_ptr<Stack>> CreateStack(std::shared_ptr<Device> device) override;

    // The engine of the stack made last, while it lives (its counters, for diagnostics).
    std::shared_ptr<Engine> CurrentEngine() const { return current_.lock(); }

  private:
    boost::asio::io_context& io_;
    DialerSlot& dialers_;
    ConnectionRegistry* connections_;
    std::weak_ptr<Engine> current_;
};

}  // namespace tavro::tun
