/*
 * Builds the device and engine and ties the direct-socket mark to the engine's life. CreateStack
 * switches the mark on, creates the engine and wraps it in a MarkedStack, whose Destroy switches
 * the mark off; the factory itself keeps just a weak reference to the engine. The io_context and
 * dialer slot are held by reference and must outlive the factory.
 */
#include "tun/stack_factory_linux.hpp"

#include "net/direct_dialer.hpp"
#include "tun/engine.hpp"
#include "tun/tun_device_linux.hpp"

namespace tavro::tun {

namespace {

// Turns the mark off again when the engine is gone.
class MarkedStack final : public Stack {
  public:
    explicit MarkedStack(std::shared_ptr<Engine> e) : engine_(std::move(e)) {}
    // Covers a stack dropped without an explicit Destroy; after an explicit one, Destroy runs a
    // second time here.
    ~MarkedStack() override { Destroy(); }
    void Pause() override { engine_->Pause(); }
    void Resume() override { engine_->Resume(); }
    void Destroy() override {
        // The engine goes first, so this stack leaves the mark on until the engine's Destroy has
        // returned.
        engine_->Destroy();
        net::SetDirectSocketMarking(false);
    }

  private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace

LinuxStackFactory::LinuxStackFactory(boost::asio::io_context& io, DialerSlot& dialers,
                                     ConnectionRegistry* connections)
    : io_(io), dialers_(dialers), connections_(connections) {}

Result<std::shared_ptr<Device>> LinuxStackFactory::OpenDevice(const std::string& name, int mtu) {
    auto config = DefaultDeviceConfig();
    config.name = name;
    config.mtu = mtu;
    auto dev = OpenTunDevice(config);
    if (!dev) return std::unexpected(dev.error());
    return std::shared_ptr<Device>(std::move(*dev));
}

Result<std::shared_ptr<Stack>> LinuxStackFactory::CreateStack(std::shared_ptr<Device> device) {
    auto tunDevice = std::dynamic_pointer_cast<LinuxTunDevice>(device);
    if (!tunDevice) return fail("capture stack needs a Linux TUN device");
    EngineOptions o;
    o.dialers = &dialers_;
    o.connections = connections_;
    // Marking on before the first flow can dial.
    net::SetDirectSocketMarking(true);
    auto engine = Engine::Create(std::move(tunDevice), o, io_);
    if (!engine) {
        net::SetDirectSocketMarking(false);
        return std::unexpected(engine.error());
    }
    // Stored before the next line moves the handle out.
    current_ = *engine;
    return std::shared_ptr<Stack>(std::make_shared<MarkedStack>(std::move(*engine)));
}

}  // namespace tavro::tun
