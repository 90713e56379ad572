/*
 * Gives tests an in-memory InterfaceSource, with a helper that builds its entries. Set replaces
 * the interface list and the gateway table together under the mutex that List and GatewayFor also
 * take, so a reader on another thread sees either the old pair or the new one.
 */
#pragma once

#include <map>
#include <mutex>

#include "net/interface.hpp"

namespace tavro::net::testing {

inline SystemInterface Iface(int index, std::string name, std::vector<std::string> addrs,
                             bool up = true, bool running = true, std::string hw = "") {
    SystemInterface i;
    i.index = index;
    i.name = std::move(name);
    i.up = up;
    i.running = running;
    i.hardwareAddr = std::move(hw);
    // make_address throws on text that is no IP address, so a typing error in a test's data fails
    // at once.
    for (const auto& a : addrs) i.addresses.push_back(boost::asio::ip::make_address(a));
    return i;
}

class FakeInterfaceSource : public InterfaceSource {
  public:
    Result<std::vector<SystemInterface>> List() override {
        std::lock_guard lk(mu_);
        // Affects the listing alone; GatewayFor keeps answering from its table.
        if (failList) return fail("listing failed");
        return list_;
    }
    Result<std::string> GatewayFor(const std::string& name) override {
        std::lock_guard lk(mu_);
        auto it = gateways_.find(name);
        if (it == gateways_.end()) return fail("gateway not found for device " + name);
        return it->second;
    }
    // Leaving out gateways empties the table rather than keeping the earlier entries.
    void Set(std::vector<SystemInterface> list, std::map<std::string, std::string> gateways = {}) {
        std::lock_guard lk(mu_);
        list_ = std::move(list);
        gateways_ = std::move(gateways);
    }
    bool failList = false;

  private:
    std::mutex mu_;
    std::vector<SystemInterface> list_;
    std::map<std::string, std::string> gateways_;
};

}  // namespace tavro::net::testing
