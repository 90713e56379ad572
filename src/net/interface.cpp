/*
 * Scores the machine's interfaces to choose the primary one, and sorts addresses into local and
 * other. GetPrimaryInterface lists the interfaces through the source, passes over the VPN's own
 * device, takes each remaining interface's first usable IPv4 address and lets priority rate the
 * pair. The VPN device name is the shared state here, guarded by a mutex because it can be set
 * while others read it.
 */
#include "net/interface.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "core/log.hpp"

namespace tavro::net {

namespace {

// Matched against lower-cased names, so entries must be lower case. The array size must equal the
// number of entries: a larger one leaves empty views at the end, and since every name starts with
// an empty string, every interface would count as virtual.
constexpr std::array<std::string_view, 14> kVirtualPrefixes = {
    "tun", "tap",   "utun", "veth",  "docker", "vmnet", "vboxnet",
    "br",  "virbr", "vnet", "ipsec", "wg",     "zt",    "wintun"};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::mutex g_vpnMu;
std::string g_vpnDevice = "utun777";

}  // namespace

void SetVpnDeviceName(std::string name) {
    std::lock_guard lk(g_vpnMu);
    g_vpnDevice = std::move(name);
}

bool isVpnDevice(std::string_view name) {
    std::lock_guard lk(g_vpnMu);
    // The built-in name still matches after a rename: once "tun5" is set, both "tun5" and
    // "utun777" are recognised. The comparison is exact, case included.
    return !name.empty() && (name == g_vpnDevice || name == "utun777");
}

std::optional<boost::asio::ip::address_v4> asIPv4(const boost::asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return std::nullopt;
}

bool isLinkLocal(const boost::asio::ip::address_v4& a) {
    auto b = a.to_bytes();
    return b[0] == 169 && b[1] == 254;
}

bool isPrivate(const boost::asio::ip::address_v4& a) {
    auto b = a.to_bytes();
    // The mask keeps the high four bits of the second byte: for 172.31.x.x, 31 & 0xf0 is 16, so it
    // is private; for 172.32.x.x the result is 32, so it is not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool IsLocalNetworkSource(const boost::asio::ip::address& source) {
    if (auto v4 = asIPv4(source)) return v4->is_loopback() || isPrivate(*v4) || isLinkLocal(*v4);
    if (!source.is_v6()) return false;
    auto v6 = source.to_v6();
    auto b = v6.to_bytes();
    bool uniqueLocal = (b[0] & 0xfe) == 0xfc;
    bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return v6.is_loopback() || uniqueLocal || linkLocal;
}

bool isVirtual(InterfaceSource& source, std::string_view name) {
    std::string n = lower(name);
    for (auto p : kVirtualPrefixes) {
        if (n.starts_with(p)) return true;
    }
    // Some virtual adapters borrow a physical-looking name; their locally administered hardware
    // address gives them away.
    if (n == "以太网" || n == "ethernet") {
        auto list = source.List();
        if (!list) return false;
        for (const auto& i : *list) {
            if (lower(i.name) != n) continue;
            std::string hw = lower(i.hardwareAddr);
            return hw.starts_with("00:ff:") || hw.starts_with("02:");
        }
    }
    return false;
}

int priority(const SystemInterface& iface, const boost::asio::ip::address_v4& ip) {
    // The source is re-read only for the rare names that need a hardware-address check.
    struct One : InterfaceSource {
        const SystemInterface& i;
        explicit One(const SystemInterface& x) : i(x) {}
        Result<std::vector<SystemInterface>> List() override { return std::vector{i}; }
        Result<std::string> GatewayFor(const std::string&) override { return ""; }
    } self(iface);
    int score = 0;
    if (!isVirtual(self, iface.name)) score += 1000;
    if (iface.up) score += 500;
    if (iface.running) score += 500;
    if (!lower(iface.name).starts_with("wl")) score += 300;
    if (isPrivate(ip) && ip.to_string().starts_with("192.168.")) score += 100;
    return score;
}

std::optional<Interface> GetPrimaryInterface(InterfaceSource& source) {
    auto list = source.List();
    if (!list) return std::nullopt;
    std::optional<Interface> best;
    int bestScore = -1;
    for (const auto& iface : *list) {
        if (isVpnDevice(iface.name)) continue;
        for (const auto& a : iface.addresses) {
            auto v4 = asIPv4(a);
            if (!v4 || v4->is_loopback() || isLinkLocal(*v4)) continue;
            int score = priority(iface, *v4);
            // Strictly greater, so on a tie the interface listed first stays. Scores are never
            // negative, so the first candidate always beats the initial -1, even when it is down.
            if (score > bestScore) {
                bestScore = score;
                best = Interface{iface.index, v4->to_string(), iface.name, ""};
            }
            break;  // only the first qualifying address counts
        }
    }
    if (!best) return std::nullopt;
    // Asked once, for the winner only. A failed lookup is not fatal: the interface is returned
    // with an empty gateway.
    auto gw = source.GatewayFor(best->Name);
    if (gw) {
        best->Gateway = *gw;
    } else {
        log::Debug("[network] 获取网关失败: device={}, error={}", best->Name, gw.error());
    }
    return best;
}

std::optional<Interface> GetPrimaryInterface() {
    return GetPrimaryInterface(DefaultInterfaceSource());
}

std::vector<Interface> getAllInterfaces(InterfaceSource& source) {
    std::vector<Interface> out;
    auto list = source.List();
    if (!list) return out;
    for (const auto& iface : *list) {
        if (isVirtual(source, iface.name)) continue;
        for (const auto& a : iface.addresses) {
            auto v4 = asIPv4(a);
            // Unlike the primary choice, link-local addresses are accepted here.
            if (!v4 || v4->is_loopback()) continue;
            out.push_back(Interface{iface.index, v4->to_string(), iface.name, ""});
            break;
        }
    }
    return out;
}

}  // namespace tavro::net
