// The device identity: SHA-256 (64 lower-case hex digits) of a text built from hardware facts.
// Derived once per process, kept in memory only, never stored.
#pragma once

#include <memory>
#include <string>

#include "platform/hardware_probe.hpp"

namespace tavro::config {

// "cpu:%s-%s-%d|mb:%s-%s-%s|disk:%s-%s-%s|mem:%d-%s-%s" filled from the facts.
std::string IdentityText(const platform::HardwareInfo& info);
// Lower-case hex SHA-256 of the text.
std::string Sha256Hex(std::string_view text);

// The identity; the first caller derives it (others wait), later calls return it.
std::string GetUDID();

// Forgets the identity and makes the next GetUDID derive it from `probe` (tests). A null probe
// restores the platform's probe.
void ResetUDIDForTesting(std::shared_ptr<platform::HardwareProbe> probe);

}  // namespace tavro::config
