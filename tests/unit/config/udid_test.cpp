#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/udid.hpp"
#include "platform/command_runner.hpp"
#include "platform/hardware_probe.hpp"
#include "support/scoped.hpp"

namespace tavro::config {
namespace {

using platform::CommandResult;
using platform::FakeCommandRunner;
using platform::HardwareInfo;

// Recorded from an Intel Mac (values altered), trimmed to the lines that matter around the keys.
constexpr const char* kIoreg = R"(+-o Root  <class IORegistryEntry, id 0x100000100, retain 26>
  +-o MacBookPro16,1  <class IOPlatformExpertDevice, id 0x10000020f, registered, matched, active, busy 0 (7 ms), retain 34>
    {
      "IOPlatformSystemSleepPolicy" = <534c505402000a0000000000>
      "compatible" = <"MacBookPro16,1">
      "version" = <"1.0">
      "board-id" = <"Mac-E1008331FDC96864">
      "IOInterruptSpecifiers" = (<0900000005000000>)
      "serial-number" = <4330324631000000000000000000>
      "IOPlatformUUID" = "5E3F1C2A-9B7D-4E11-8C3A-0123456789AB"
      "manufacturer" = <"Apple Inc.">
      "IOPlatformSerialNumber" = "C02F1XXXXXXX"
      "model" = <"MacBookPro16,1">
    }
)";

constexpr const char* kDiskutil = R"(   Device Identifier:         disk0
   Device Node:               /dev/disk0
   Whole:                     Yes
   Part of Whole:             disk0
   Device / Media Name:       APPLE SSD AP0512M

   Volume Name:               Not applicable (no file system)
   Disk Size:                 500.3 GB (500277792768 Bytes) (exactly 977105064 512-Byte-Units)
   Serial Number:             OLD-SERIAL
   Serial Number:             C0270XXXX: extra
   Solid State:               Yes
)";

constexpr const char* kProfiler = R"(Memory:

    Memory Slots:

      ECC: Disabled
      Upgradeable Memory: No

        BANK 0/ChannelA-DIMM0:

          Size: 8 GB
          Type: LPDDR3
          Manufacturer: 0x80CE
          Serial Number: -

        BANK 2/ChannelB-DIMM0:

          Size: 8 GB
          Manufacturer: Samsung: Korea
          Serial Number: 12:34:56
)";

CommandResult ok(std::string out) { return CommandResult{0, std::move(out)}; }

void scriptMac(FakeCommandRunner& fake) {
    fake.Expect("sysctl -n machdep.cpu.brand_string",
                ok("Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz\n"));
    fake.Expect("sysctl -n machdep.cpu.vendor", ok("GenuineIntel\n"));
    fake.Expect("sysctl -n machdep.cpu.core_count", ok("8\n"));
    fake.Expect("ioreg -d2 -c IOPlatformExpertDevice", ok(kIoreg));
    fake.Expect("diskutil info /dev/disk0", ok(kDiskutil));
    fake.Expect("sysctl -n hw.memsize", ok("17179869184\n"));
    fake.Expect("system_profiler SPMemoryDataType", ok(kProfiler));
}

TEST(UdidTest, DarwinProbeRunsTheSevenCommandsAndExtractsExactly) {
    FakeCommandRunner fake;
    scriptMac(fake);
    HardwareInfo info = platform::DarwinHardwareProbe(fake).Read();

    EXPECT_EQ(fake.Lines(), (std::vector<std::string>{
                                "sysctl -n machdep.cpu.brand_string",
                                "sysctl -n machdep.cpu.vendor",
                                "sysctl -n machdep.cpu.core_count",
                                "ioreg -d2 -c IOPlatformExpertDevice",
                                "diskutil info /dev/disk0",
                                "sysctl -n hw.memsize",
                                "system_profiler SPMemoryDataType",
                            }));
    EXPECT_EQ(info.CPU.ModelName, "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz");
    EXPECT_EQ(info.CPU.Vendor, "GenuineIntel");
    EXPECT_EQ(info.CPU.Cores, 8);
    // The key rule takes piece 1 after splitting at quotes: the text between the key's closing
    // quote and the value's opening quote. Identities in the field depend on exactly this.
    EXPECT_EQ(info.Motherboard.UUID, " = ");
    EXPECT_EQ(info.Motherboard.Vendor, " = <");
    EXPECT_EQ(info.Motherboard.Model, " = <");
    EXPECT_EQ(info.Disk.SerialNumber, "C0270XXXX");  // later line wins, text up to 2nd colon
    EXPECT_EQ(info.Disk.Model, "APPLE SSD AP0512M");
    EXPECT_EQ(info.Disk.Vendor, "");
    EXPECT_EQ(info.Memory.Total, 17179869184u);
    EXPECT_EQ(info.Memory.Vendor, "Samsung");
    EXPECT_EQ(info.Memory.SerialNum, "12");

    EXPECT_EQ(IdentityText(info),
              "cpu:Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz-GenuineIntel-8|mb: = - = <- = <|"
              "disk:C0270XXXX-APPLE SSD AP0512M-|mem:17179869184-Samsung-12");
}

TEST(UdidTest, IoregKeyRule) {
    struct Case {
        const char* out;
        std::optional<std::string> want;
    } cases[] = {
        {R"("IOPlatformUUID" = "X")", " = "},
        {R"(IOPlatformUUID "X" then IOPlatformUUID "Y")", "X"},  // only up to the next occurrence
        {R"(IOPlatformUUID = "abc)", "abc"},                      // no closing quote: to the end
        {R"(IOPlatformUUID = 5)", std::nullopt},
        {R"(nothing here)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IoregKeyValue(c.out, "IOPlatformUUID"), c.want) << c.out;
    }
}

TEST(UdidTest, FailedCommandsLeaveFieldsEmpty) {
    FakeCommandRunner fake;
    fake.fallback = fail("exec: not found");
    fake.Expect("sysctl -n machdep.cpu.vendor", CommandResult{1, "GenuineIntel\n"});
    fake.Expect("sysctl -n machdep.cpu.core_count", ok("eight\n"));
    HardwareInfo info = platform::DarwinHardwareProbe(fake).Read();
    EXPECT_EQ(info.CPU.Vendor, "");  // non-zero exit is a failure
    EXPECT_EQ(info.CPU.Cores, 0);
    EXPECT_EQ(IdentityText(info), "cpu:--0|mb:--|disk:--|mem:0--");
    EXPECT_EQ(Sha256Hex(IdentityText(info)),
              "c4307658a25b745063840b5cca594d73ca35984217aa8bef70f447ad54598b1c");
    EXPECT_EQ(Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class CountingProbe : public platform::HardwareProbe {
public:
    HardwareInfo Read() override {
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        HardwareInfo i;
        i.CPU.ModelName = "m";
        return i;
    }
    std::atomic<int> reads{0};
};

TEST(UdidTest, DerivedOnceForConcurrentCallers) {
    auto probe = std::make_shared<CountingProbe>();
    test::Scoped forget([] { ResetUDIDForTesting(nullptr); });
    ResetUDIDForTesting(probe);
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = GetUDID(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(probe->reads, 1);
    for (const auto& g : got) EXPECT_EQ(g, Sha256Hex("cpu:m--0|mb:--|disk:--|mem:0--"));
    EXPECT_EQ(GetUDID().size(), 64u);
    EXPECT_EQ(probe->reads, 1);
}

TEST(UdidTest, LinuxProbeReadsProcAndSys) {
    char tmpl[] = "/tmp/tavro-hw-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    namespace fs = std::filesystem;
    fs::path root = tmpl;
    auto put = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    std::string cpuinfo;
    for (int p = 0; p < 4; ++p) {
        cpuinfo += "processor\t: " + std::to_string(p) +
                   "\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU\n"
                   "physical id\t: 0\ncore id\t\t: " +
                   std::to_string(p % 2) + "\n\n";
    }
    put("proc/cpuinfo", cpuinfo);
    put("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4d32\n");
    put("sys/class/dmi/id/board_vendor", "Dell Inc.\n");
    put("sys/class/dmi/id/board_name", "0X8DXD\n");
    fs::create_directories(root / "sys/block/loop0/device");
    put("sys/block/nvme0n1/device/serial", "  S4EWNX0R123456  \n");
    put("sys/block/nvme0n1/device/model", "Samsung SSD 970 EVO Plus 500GB\n");
    put("sys/block/sda/device/model", "Other\n");
    put("sys/devices/system/memory/block_size_bytes", "8000000\n");
    put("sys/devices/system/memory/memory0/state", "online\n");
    put("sys/devices/system/memory/memory1/state", "online\n");
    put("sys/devices/system/memory/memory2/state", "offline\n");
    put("proc/meminfo", "MemTotal:       16262848 kB\n");

    HardwareInfo info = platform::LinuxHardwareProbe(root.string()).Read();
    EXPECT_EQ(info.CPU.ModelName, "Intel(R) Xeon(R) CPU");
    EXPECT_EQ(info.CPU.Vendor, "GenuineIntel");
    EXPECT_EQ(info.CPU.Cores, 2);  // physical cores, not hardware threads
    EXPECT_EQ(info.Motherboard.UUID, "4c4c4544-0042-3510-8052-b4c04f4e4d32");
    EXPECT_EQ(info.Motherboard.Vendor, "Dell Inc.");
    EXPECT_EQ(info.Motherboard.Model, "0X8DXD");
    EXPECT_EQ(info.Disk.SerialNumber, "S4EWNX0R123456");
    EXPECT_EQ(info.Disk.Model, "Samsung SSD 970 EVO Plus 500GB");
    EXPECT_EQ(info.Memory.Total, 2u * 0x8000000u);

    // Without memory blocks, MemTotal rounded up to 128 MiB.
    fs::remove_all(root / "sys/devices/system/memory");
    info = platform::LinuxHardwareProbe(root.string()).Read();
    EXPECT_EQ(info.Memory.Total, 16000ull << 20);  // 15882 MiB up to the next 128 MiB
    fs::remove_all(root);
}

}  // namespace
}  // namespace tavro::config
