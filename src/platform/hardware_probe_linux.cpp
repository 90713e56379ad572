// Linux hardware facts for the device identity, read from files only (no commands), so the
// identity is the same on every run and survives reinstallation. Sources: docs/identity.md.
#include <algorithm>
#include "core/strings.hpp"
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/hardware_probe.hpp"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;


// The trimmed content of a small text file; empty when it cannot be read. NUL bytes (device-tree
// strings) end the text.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::string data(4096, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    if (auto nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
    return std::string(TrimSpace(data));
}

bool parseU64(std::string_view text, std::uint64_t& out, int base = 10) {
    text = TrimSpace(text);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

void readCpu(const fs::path& root, HardwareInfo& info) {
    std::ifstream in(root / "proc/cpuinfo");
    std::string line;
    std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
    std::string physical;
    int processors = 0;
    std::string armModel, armVendor;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key(TrimSpace(std::string_view(line).substr(0, colon)));
        std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
        if (key == "processor") {
            ++processors;
            physical.clear();
        } else if (key == "model name" && info.CPU.ModelName.empty()) {
            info.CPU.ModelName = value;
        } else if (key == "vendor_id" && info.CPU.Vendor.empty()) {
            info.CPU.Vendor = value;
        } else if (key == "physical id") {
            physical = value;
        } else if (key == "core id") {
            cores.emplace(physical, value);
        } else if ((key == "Hardware" || key == "Model") && armModel.empty()) {
            armModel = value;
        } else if (key == "CPU implementer" && armVendor.empty()) {
            armVendor = value;
        }
    }
    if (info.CPU.ModelName.empty()) info.CPU.ModelName = armModel;
    if (info.CPU.Vendor.empty()) info.CPU.Vendor = armVendor;
    // Physical cores, as macOS counts them; without topology lines every processor counts.
    info.CPU.Cores = !cores.empty() ? static_cast<std::int64_t>(cores.size()) : processors;
}

void readBoard(const fs::path& root, HardwareInfo& info) {
    const fs::path dmi = root / "sys/class/dmi/id";
    info.Motherboard.UUID = readText(dmi / "product_uuid");
    if (info.Motherboard.UUID.empty()) {
        // Boards without DMI (ARM routers) publish a serial number in the device tree.
        info.Motherboard.UUID = readText(root / "sys/firmware/devicetree/base/serial-number");
    }
    info.Motherboard.Vendor = readText(dmi / "board_vendor");
    info.Motherboard.Model = readText(dmi / "board_name");
    if (info.Motherboard.Model.empty()) {
        info.Motherboard.Model = readText(root / "sys/firmware/devicetree/base/model");
    }
}

bool isVirtualBlock(const std::string& name) {
    for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"}) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// The first physical disk by name (nvme0n1 before sda before vda), the counterpart of disk0.
void readDisk(const fs::path& root, HardwareInfo& info) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "sys/block", ec)) {
        std::string name = e.path().filename().string();
        if (isVirtualBlock(name)) continue;
        if (!fs::exists(e.path() / "device", ec)) continue;
        names.push_back(name);
    }
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    const fs::path dev = root / "sys/block" / names.front();
    info.Disk.SerialNumber = readText(dev / "device/serial");
    info.Disk.Model = readText(dev / "device/model");
    info.Disk.Vendor = readText(dev / "device/vendor");
    if (info.Disk.SerialNumber.empty()) {
        // SATA and SCSI disks: the serial number udev read from the drive.
        std::string majmin = readText(dev / "dev");
        std::ifstream in(root / "run/udev/data" / ("b" + majmin));
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("E:ID_SERIAL_SHORT=")) {
                info.Disk.SerialNumber = std::string(TrimSpace(line.substr(18)));
                break;
            }
        }
    }
}

// Installed memory: the online memory blocks, which do not move with kernel reservations the
// way MemTotal does; MemTotal rounded up to 128 MiB when the blocks are not published.
void readMemory(const fs::path& root, HardwareInfo& info) {
    const fs::path mem = root / "sys/devices/system/memory";
    std::uint64_t blockSize = 0;
    if (parseU64(readText(mem / "block_size_bytes"), blockSize, 16) && blockSize > 0) {
        std::uint64_t online = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mem, ec)) {
            std::string name = e.path().filename().string();
            if (!name.starts_with("memory") || name == "memory") continue;
            std::string state = readText(e.path() / "state");
            if (state == "online") ++online;
        }
        if (online > 0) {
            info.Memory.Total = online * blockSize;
            return;
        }
    }
    std::ifstream in(root / "proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("MemTotal:")) continue;
        std::istringstream fields(line.substr(9));
        std::uint64_t kib = 0;
        if (fields >> kib) {
            constexpr std::uint64_t kStep = 128ull << 20;
            std::uint64_t bytes = kib * 1024;
            info.Memory.Total = (bytes + kStep - 1) / kStep * kStep;
        }
        break;
    }
}

}  // namespace

HardwareInfo LinuxHardwareProbe::Read() {
    HardwareInfo info;
    const fs::path root(root_);
    readCpu(root, info);
    readBoard(root, info);
    readDisk(root, info);
    readMemory(root, info);
    return info;
}

}  // namespace tavro::platform
