// Hardware facts for the device identity. The identity is a digest of these facts, so each
// probe's extraction is fixed: changing it changes every device's identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.hpp"

namespace tavro::platform {

struct HardwareInfo {
    struct {
        std::string ModelName;
        std::string Vendor;
        std::int64_t Cores = 0;
    } CPU;
    struct {
        std::string UUID;
        std::string Vendor;
        std::string Model;
    } Motherboard;
    struct {
        std::string SerialNumber;
        std::string Model;
        std::string Vendor;
    } Disk;
    struct {
        std::uint64_t Total = 0;  // bytes
        std::string Vendor;
        std::string SerialNum;
    } Memory;
};

class HardwareProbe {
public:
    virtual ~HardwareProbe() = default;
    // Never fails as a whole: facts that cannot be read stay empty or zero.
    virtual HardwareInfo Read() = 0;
};

// macOS: sysctl, ioreg, diskutil and system_profiler, run without a shell.
class DarwinHardwareProbe : public HardwareProbe {
public:
    explicit DarwinHardwareProbe(CommandRunner& runner) : runner_(runner) {}
    HardwareInfo Read() override;

private:
    CommandRunner& runner_;
};

// Linux: /proc and /sys below `root` (a directory tree in tests). docs/identity.md lists the
// sources.
class LinuxHardwareProbe : public HardwareProbe {
public:
    explicit LinuxHardwareProbe(std::string root = "/") : root_(std::move(root)) {}
    HardwareInfo Read() override;

private:
    std::string root_;
};

std::unique_ptr<HardwareProbe> DefaultHardwareProbe();

// ---- extraction rules of the macOS outputs (pure; exposed for tests) ----

// ioreg key rule: the text after the first occurrence of `key` up to its next occurrence, split
// at double quotes, piece 1 (between the first and second quote, or to the end), untrimmed.
// None when the key or the quote is missing.
std::optional<std::string> IoregKeyValue(std::string_view output, std::string_view key);

// Line rule: every line containing a marker sets that marker's field to the text between the
// line's first and second colon, trimmed; later lines win. `fields[i]` belongs to `markers[i]`.
void ApplyLineRule(std::string_view output, const std::vector<std::string_view>& markers,
                   const std::vector<std::string*>& fields);

}  // namespace tavro::platform
