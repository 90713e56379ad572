#include "config/udid.hpp"

#include <openssl/evp.h>

#include <mutex>

#include "core/log.hpp"

namespace tavro::config {
namespace {

std::mutex g_mu;
std::string g_udid;
bool g_done = false;
std::shared_ptr<platform::HardwareProbe> g_probe;

}  // namespace

std::string IdentityText(const platform::HardwareInfo& i) {
    return fmt::format("cpu:{}-{}-{}|mb:{}-{}-{}|disk:{}-{}-{}|mem:{}-{}-{}", i.CPU.ModelName,
                       i.CPU.Vendor, i.CPU.Cores, i.Motherboard.UUID, i.Motherboard.Vendor,
                       i.Motherboard.Model, i.Disk.SerialNumber, i.Disk.Model, i.Disk.Vendor,
                       i.Memory.Total, i.Memory.Vendor, i.Memory.SerialNum);
}

std::string Sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int k = 0; k < len; ++k) {
        out += kHex[digest[k] >> 4];
        out += kHex[digest[k] & 15];
    }
    return out;
}

std::string GetUDID() {
    // One lock for derivation and reads: first callers wait for the commands, later callers
    // only take it long enough to copy a string.
    std::lock_guard lk(g_mu);
    if (!g_done) {
        auto probe = g_probe ? g_probe : std::shared_ptr<platform::HardwareProbe>(
                                             platform::DefaultHardwareProbe());
        g_udid = Sha256Hex(IdentityText(probe->Read()));
        g_done = true;
        log::Info("[config] Desktop UDID initialized (hardware-based): {}", g_udid);
    }
    return g_udid;
}

void ResetUDIDForTesting(std::shared_ptr<platform::HardwareProbe> probe) {
    std::lock_guard lk(g_mu);
    g_probe = std::move(probe);
    g_udid.clear();
    g_done = false;
}

}  // namespace tavro::config
