// The kill switch on Linux: one nftables table of this service's own, loaded and deleted with
// `nft -f -` so each change is one atomic transaction (never a half-built filter), with the rule
// set handed over on standard input.
#pragma once

#include <string>

#include "net/kill_switch.hpp"
#include "platform/command_runner.hpp"

namespace tavro::net {

inline constexpr std::string_view kKillSwitchTable = "tavro_killswitch";  // family inet

// The whole transaction that installs the block for `device`: the table is created, deleted and
// created again with its chains, so a table left by an earlier run is replaced, not merged.
std::string LinuxKillSwitchRuleset(std::string_view device);
// The transaction that removes the table; it succeeds whether or not the table exists.
std::string LinuxKillSwitchRemoval();

class LinuxKillSwitch final : public KillSwitch {
  public:
    explicit LinuxKillSwitch(platform::CommandRunner& runner,
                             std::string device = std::string(kKillSwitchDevice));

    Result<void> Engage() override;
    void Release() override;
    bool InPlace() override;

  private:
    platform::CommandRunner& runner_;
    const std::string device_;
};

}  // namespace tavro::net
