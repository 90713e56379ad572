/*
 * Gathers macOS hardware facts by running system tools through the injected CommandRunner and
 * cutting values out of their text. Every command stands alone: if it cannot run or exits
 * non-zero, its fields keep their defaults and the next command still runs. The text rules touch
 * no system state and can be exercised with plain strings. The factory picks the macOS or Linux
 * probe at compile time.
 */
#include "platform/hardware_probe.hpp"
#include "core/strings.hpp"

#include <charconv>

namespace tavro::platform {
namespace {


// Standard output of a command that ran and exited 0; none otherwise.
std::optional<std::string> runOk(CommandRunner& runner, const std::string& program,
                                 const std::vector<std::string>& args) {
    auto r = runner.Run(program, args);
    if (!r || r->exitStatus != 0) return std::nullopt;
    return std::move(r->output);
}

// Sets `out` only when the whole trimmed text is a number that fits Int: "8\n" gives 8, while "8
// cores", empty text or an overflowing value leaves the caller's value as it was.
template <class Int>
void parseDecimal(std::string_view text, Int& out) {
    text = TrimSpace(text);
    Int v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) out = v;
}

}  // namespace

std::optional<std::string> IoregKeyValue(std::string_view output, std::string_view key) {
    if (key.empty()) return std::nullopt;
    auto at = output.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view piece = output.substr(at + key.size());
    if (auto next = piece.find(key); next != std::string_view::npos) piece = piece.substr(0, next);
    auto q1 = piece.find('"');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = piece.find('"', q1 + 1);
    return std::string(piece.substr(q1 + 1, q2 == std::string_view::npos ? q2 : q2 - q1 - 1));
}

void ApplyLineRule(std::string_view output, const std::vector<std::string_view>& markers,
                   const std::vector<std::string*>& fields) {
    for (;;) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // Markers are tested independently, so one line may set several fields. The shorter of the
        // two lists bounds the loop.
        for (size_t i = 0; i < markers.size() && i < fields.size(); ++i) {
            if (line.find(markers[i]) == std::string_view::npos) continue;
            auto c1 = line.find(':');
            if (c1 == std::string_view::npos) continue;
            auto c2 = line.find(':', c1 + 1);
            std::string_view piece =
                line.substr(c1 + 1, c2 == std::string_view::npos ? c2 : c2 - c1 - 1);
            *fields[i] = std::string(TrimSpace(piece));
        }
        // The check comes after the line is processed, so a last line without a newline still
        // counts.
        if (nl == std::string_view::npos) break;
        output.remove_prefix(nl + 1);
    }
}

HardwareInfo DarwinHardwareProbe::Read() {
    HardwareInfo info;
    if (auto out = runOk(runner_, "sysctl", {"-n", "machdep.cpu.brand_string"})) {
        info.CPU.ModelName = std::string(TrimSpace(*out));
    }
    if (auto out = runOk(runner_, "sysctl", {"-n", "machdep.cpu.vendor"})) {
        info.CPU.Vendor = std::string(TrimSpace(*out));
    }
    if (auto out = runOk(runner_, "sysctl", {"-n", "machdep.cpu.core_count"})) {
        int cores = 0;
        parseDecimal(*out, cores);
        info.CPU.Cores = cores;
    }
    if (auto out = runOk(runner_, "ioreg", {"-d2", "-c", "IOPlatformExpertDevice"})) {
        if (auto v = IoregKeyValue(*out, "IOPlatformUUID")) info.Motherboard.UUID = *v;
        if (auto v = IoregKeyValue(*out, "manufacturer")) info.Motherboard.Vendor = *v;
        if (auto v = IoregKeyValue(*out, "board-id")) info.Motherboard.Model = *v;
    }
    if (auto out = runOk(runner_, "diskutil", {"info", "/dev/disk0"})) {
        // Markers and fields pair up by position, so both lists must keep the same order.
        ApplyLineRule(*out, {"Serial Number", "Device / Media Name", "Manufacturer"},
                      {&info.Disk.SerialNumber, &info.Disk.Model, &info.Disk.Vendor});
    }
    if (auto out = runOk(runner_, "sysctl", {"-n", "hw.memsize"})) {
        // Parsed straight into the 64-bit field, because byte counts such as 17179869184 do not
        // fit in 32 bits.
        parseDecimal(*out, info.Memory.Total);
    }
    if (auto out = runOk(runner_, "system_profiler", {"SPMemoryDataType"})) {
        // When several modules print these lines, the values of the last one remain.
        ApplyLineRule(*out, {"Manufacturer", "Serial Number"},
                      {&info.Memory.Vendor, &info.Memory.SerialNum});
    }
    return info;
}

std::unique_ptr<HardwareProbe> DefaultHardwareProbe() {
#if defined(__APPLE__)
    // The probe holds only a reference, so the runner must outlive it.
    return std::make_unique<DarwinHardwareProbe>(DefaultCommandRunner());
#else
    return std::make_unique<LinuxHardwareProbe>();
#endif
}

}  // namespace tavro::platform
