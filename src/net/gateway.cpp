/*
 * Finds the IPv4 gateway of a named network interface. On macOS it runs netstat and ifconfig
 * through a shell, taking the default route first, then other routes of a non-virtual device, and
 * last a guess from the device's own address. On Linux it parses the kernel's routing table text
 * instead. Each shell method checks the interface name before it builds its command. Failures
 * travel back as error results, so getGatewayForDevice can go on to the next method, and nothing
 * is cached between calls.
 */
#include "net/gateway.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/log.hpp"

namespace tavro::net {

namespace {

// Splits on runs of whitespace, newlines included, so padded columns give no empty fields and
// several lines come out as one flat list.
std::vector<std::string> fields(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

// Interface names end up inside a shell command line; anything but the characters the kernel
// uses for its own names is refused rather than quoted, so the command text stays as it is.
Result<void> checkName(const std::string& name) {
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    if (!ok) return fail("invalid interface name");
    return {};
}

// The shell reports the status of the last command in a pipeline. A line ending in grep therefore
// fails when nothing matches, while one ending in head succeeds with empty output, which the
// caller has to check for itself.
Result<std::string> runPipeline(platform::CommandRunner& runner, const std::string& line) {
    auto r = runner.Run("sh", {"-c", line});
    if (!r) return std::unexpected(r.error());
    if (r->exitStatus != 0) return fail("exit status " + std::to_string(r->exitStatus));
    return r->output;
}

}  // namespace

bool isValidGatewayIP(std::string_view text) {
    if (text.empty()) return false;
    if (text.find("link#") != std::string_view::npos || text.find('%') != std::string_view::npos) {
        return false;
    }
    int parts = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || std::none_of(part.begin(), part.end(),
                                         [](unsigned char c) { return std::isdigit(c); })) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

Result<std::string> getDirectGatewayForDevice(platform::CommandRunner& runner,
                                              const std::string& name) {
    if (auto ok = checkName(name); !ok) return std::unexpected(ok.error());
    auto out = runPipeline(runner, "netstat -rn -f inet | grep default | grep " + name);
    if (!out) return out;
    auto f = fields(*out);
    if (f.size() < 2) return fail("gateway not found");
    return f[1];
}

// Looks past the default route: rows naming the device count when they start with a dotted IPv4
// destination and hold no link# entry. At most five of them are tried, in table order.
Result<std::string> getPhysicalDeviceGateway(platform::CommandRunner& runner,
                                             const std::string& name) {
    if (auto ok = checkName(name); !ok) return std::unexpected(ok.error());
    auto out = runPipeline(runner, "netstat -rn -f inet | grep " + name +
                                       " | grep -v 'link#' | grep -E "
                                       "'^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+' | head -5");
    if (!out) return out;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
        auto f = fields(line);
        // The second column can also hold a hardware address, which isValidGatewayIP turns down,
        // and the search moves on to the next row.
        if (f.size() >= 2 && isValidGatewayIP(f[1])) return f[1];
    }
    return fail("no valid gateway found for device");
}

Result<std::string> getInferredGatewayForDevice(platform::CommandRunner& runner,
                                                const std::string& name) {
    if (auto ok = checkName(name); !ok) return std::unexpected(ok.error());
    auto out = runPipeline(runner, "ifconfig " + name + " | grep 'inet ' | head -1");
    if (!out) return out;
    auto f = fields(*out);
    if (f.empty()) return fail("no IP address found");
    std::string ip;
    // Stopping one short of the end keeps f[i + 1] in range even when "inet" is the last word.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == "inet") ip = f[i + 1];
    }
    if (ip.empty()) return fail("could not parse IP address");
    bool candidate = ip.starts_with("192.168.") || ip.starts_with("10.") || ip.starts_with("172.");
    if (candidate && std::count(ip.begin(), ip.end(), '.') == 3) {
        return ip.substr(0, ip.rfind('.')) + ".1";
    }
    return fail("could not infer gateway");
}

// Returns the first success. The errors of the single methods go only to the trace log; when all
// of them fail the caller gets one general error.
Result<std::string> getGatewayForDevice(platform::CommandRunner& runner, InterfaceSource& source,
                                        const std::string& name) {
    log::Trace("[network] 获取设备网关: device={}", name);
    auto direct = getDirectGatewayForDevice(runner, name);
    if (direct) {
        log::Trace("[network] 直接方法获取网关成功: device={}, gateway={}", name, *direct);
        return direct;
    }
    log::Trace("[network] 直接方法失败: device={}, error={}", name, direct.error());
    // A virtual device skips the wider route search, which leaves its default route and the
    // inferred address.
    if (!isVirtual(source, name)) {
        auto physical = getPhysicalDeviceGateway(runner, name);
        if (physical) {
            log::Trace("[network] 物理设备方法获取网关成功: device={}, gateway={}", name,
                       *physical);
            return physical;
        }
        log::Trace("[network] 物理设备方法失败: device={}, error={}", name, physical.error());
    }
    auto inferred = getInferredGatewayForDevice(runner, name);
    if (inferred) {
        log::Trace("[network] 推断方法获取网关成功: device={}, gateway={}", name, *inferred);
        return inferred;
    }
    log::Trace("[network] 推断方法失败: device={}, error={}", name, inferred.error());
    return fail("gateway not found for device " + name);
}

Result<std::string> gatewayFromRouteTable(std::string_view table, const std::string& name) {
    constexpr unsigned kUp = 0x1, kGateway = 0x2;
    // The best candidate so far of each class, as metric and address. viaAny matters only when no
    // default route turns up.
    std::optional<std::pair<long, std::string>> viaDefault, viaAny;
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        auto f = fields(line);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        if (f.size() < 8 || f[0] != name) continue;
        unsigned long dest = 0, gw = 0, flags = 0, mask = 0;
        long metric = 0;
        try {
            dest = std::stoul(f[1], nullptr, 16);
            gw = std::stoul(f[2], nullptr, 16);
            flags = std::stoul(f[3], nullptr, 16);
            metric = std::stol(f[6]);
            mask = std::stoul(f[7], nullptr, 16);
        } catch (const std::exception&) {
            // stoul and stol throw on text that is not a number or does not fit; such a row is
            // skipped and the rest of the table still counts.
            continue;
        }
        // Both bits must be set: flags 0003 pass, while 0001, a directly connected subnet, has no
        // gateway to offer.
        if ((flags & (kUp | kGateway)) != (kUp | kGateway) || gw == 0) continue;
        // The kernel prints the address as the in-memory word of a network-order address.
        uint32_t raw = static_cast<uint32_t>(gw);
        boost::asio::ip::address_v4::bytes_type b;
        // Copying the bytes as they lie in memory works for either byte order. On a little-endian
        // machine 0101A8C0 is stored as C0 A8 01 01, which gives 192.168.1.1.
        std::memcpy(b.data(), &raw, 4);
        std::string text = boost::asio::ip::address_v4(b).to_string();
        auto& slot = (dest == 0 && mask == 0) ? viaDefault : viaAny;
        // Strictly lower, so of two routes with equal metric the earlier row stays.
        if (!slot || metric < slot->first) slot = std::make_pair(metric, text);
    }
    if (viaDefault) return viaDefault->second;
    if (viaAny) return viaAny->second;
    return fail("gateway not found for device " + name);
}

Result<std::string> LinuxInterfaceSource::GatewayFor(const std::string& name) {
    // thread-self: the routing table of this thread's namespace, which is what sockets and
    // getifaddrs see as well.
    std::ifstream f("/proc/thread-self/net/route");
    // For kernels without thread-self; this path follows the process rather than the calling
    // thread.
    if (!f) f.open("/proc/net/route");
    if (!f) return fail("cannot read the routing table");
    // Files under /proc report a size of zero, so the text is read to the end of the stream and
    // not by size.
    std::stringstream ss;
    ss << f.rdbuf();
    return gatewayFromRouteTable(ss.str(), name);
}

}  // namespace tavro::net
