// The capture device and engine of a Linux host, as the route manager opens and creates them.
#pragma once

#include <boost/asio/io_context.hpp>

#include "tun/connections.hpp"
#include "tun/dialer.hpp"
#include "tun/stack.hpp"

namespace tavro::tun {

class LinuxStackFactory final : public StackFactory {
  public:
    LinuxStackFactory(boost::asio::io_context& io, DialerSlot& dialers,
                      ConnectionRegistry* connections);

    Result<std::shared_ptr<Device>> OpenDevice(const std::string& name, int mtu) override;
    // Also turns on the mark of direct sockets while the stack lives, so the engine's own
    // connections never enter the device.
    Result<std::shared_ptr<Stack>> CreateStack(std::shared_ptr<Device> device) override;

  private:
    boost::asio::io_context& io_;
    DialerSlot& dialers_;
    ConnectionRegistry* connections_;
};

}  // namespace tavro::tun
