// The kill switch on macOS: a pf anchor of this service's own. The anchor sits under
// "com.apple/" because the system's /etc/pf.conf evaluates "com.apple/*" and nothing else, so
// the block takes effect without touching the main rule set. pf is enabled through a reference
// (`pfctl -E`, released with `pfctl -X <token>`), so the firewall stays as enabled as other
// users of pf need it.
//
// pf cannot see the engine's socket marking; the engine's sockets are root's, and are passed as
// such. Plain C++ on every platform: only the commands differ from Linux, and they are tested
// through the fake runner.
#pragma once

#include <mutex>
#include <string>

#include "net/kill_switch.hpp"
#include "platform/command_runner.hpp"

namespace tavro::net {

inline constexpr std::string_view kKillSwitchAnchor = "com.apple/tavro.killswitch";

// The anchor's rules for `device`.
std::string DarwinKillSwitchRules(std::string_view device);
// The token in `pfctl -E` output ("Token : 1234"), empty when there is none.
std::string ParsePfToken(std::string_view output);

class DarwinKillSwitch final : public KillSwitch {
  public:
    explicit DarwinKillSwitch(platform::CommandRunner& runner,
                              std::string device = std::string(kKillSwitchDevice));

    Result<void> Engage() override;
    void Release() override;
    bool InPlace() override;

  private:
    void flushAnchor();

    platform::CommandRunner& runner_;
    const std::string device_;
    std::mutex mu_;
    std::string token_;  // our reference on pf being enabled
};

}  // namespace tavro::net
