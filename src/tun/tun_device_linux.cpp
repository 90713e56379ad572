/*
 * Creates a TUN interface and configures it through ioctls. OpenTunDevice attaches a descriptor to
 * the interface, fixes the packet format, then sets MTU, queue length, addresses and flags before
 * it hands out the device object. A local Fd owns the descriptor until the last step, so an early
 * return closes it, which also removes an interface that this open had created. IPv4 set-up is
 * required, while a failed IPv6 address only costs IPv6 capture.
 */
#include "tun/tun_device_linux.hpp"

#ifdef __linux__

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "tun/virtio_net.hpp"

namespace tavro::tun {
namespace {

std::string Errno() { return std::strerror(errno); }

// The kernel's struct in6_ifreq (linux/ipv6.h clashes with the libc headers).
struct In6IfReq {
    // The ioctl reads this as raw memory, so field order and sizes must match the kernel's: 16 + 4
    // + 4 = 24 bytes.
    in6_addr addr;
    std::uint32_t prefixlen;
    int ifindex;
};

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

ifreq NamedRequest(const std::string& name) {
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return r;
}

Result<void> Configure(const std::string& name, const DeviceConfig& c) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return failf("socket: {}", Errno());
    ifreq r = NamedRequest(name);
    r.ifr_mtu = c.mtu;
    if (::ioctl(s.get(), SIOCSIFMTU, &r) != 0) return failf("set MTU {}: {}", c.mtu, Errno());
    // Each call gets a fresh request, because MTU, queue length, address and flags share one union
    // in ifreq and an old value would linger under the new one.
    r = NamedRequest(name);
    r.ifr_qlen = c.txQueueLength;
    if (::ioctl(s.get(), SIOCSIFTXQLEN, &r) != 0)
        return failf("set queue length {}: {}", c.txQueueLength, Errno());

    r = NamedRequest(name);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, c.address4.bytes.data(), 4);
    if (::ioctl(s.get(), SIOCSIFADDR, &r) != 0)
        return failf("set address {}: {}", ToString(c.address4), Errno());
    r = NamedRequest(name);
    sin = reinterpret_cast<sockaddr_in*>(&r.ifr_netmask);
    sin->sin_family = AF_INET;
    const std::uint32_t mask = c.prefix4 == 0 ? 0 : ~std::uint32_t{0} << (32 - c.prefix4);
    sin->sin_addr.s_addr = htonl(mask);
    if (::ioctl(s.get(), SIOCSIFNETMASK, &r) != 0)
        return failf("set netmask /{}: {}", c.prefix4, Errno());

    r = NamedRequest(name);
    // Read first, since SIOCSIFFLAGS takes the whole set and the flags already there must be kept.
    if (::ioctl(s.get(), SIOCGIFFLAGS, &r) != 0) return failf("read flags: {}", Errno());
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &r) != 0) return failf("bring up: {}", Errno());
    return {};
}

// The device is point-to-point without neighbour discovery (IFF_NOARP), so the address is
// usable at once, with no duplicate-address wait.
Result<void> AddIpv6(const std::string& name, const DeviceConfig& c) {
    Fd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return failf("socket: {}", Errno());
    In6IfReq r{};
    std::memcpy(&r.addr, c.address6.bytes.data(), 16);
    r.prefixlen = static_cast<std::uint32_t>(c.prefix6);
    r.ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
    if (r.ifindex == 0) return failf("index of {}: {}", name, Errno());
    if (::ioctl(s.get(), SIOCSIFADDR, &r) != 0 && errno != EEXIST)
        return failf("set address {}: {}", ToString(c.address6), Errno());
    return {};
}

}  // namespace

DeviceConfig DefaultDeviceConfig() {
    DeviceConfig c;
    c.address6 = *ParseIp("fd54:6176:726f::1");
    return c;
}

LinuxTunDevice::~LinuxTunDevice() { Close(); }

void LinuxTunDevice::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second Close, such as the destructor's after an explicit one, do nothing instead
        // of closing a reused descriptor number.
        fd_ = -1;
    }
}

Result<std::shared_ptr<LinuxTunDevice>> OpenTunDevice(const DeviceConfig& config) {
    // IFNAMSIZ is 16 with the terminator, so 15 characters fit; NamedRequest would silently cut a
    // longer name.
    if (config.name.empty() || config.name.size() >= IFNAMSIZ)
        return failf("device name \"{}\" is not a valid interface name", config.name);
    Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return failf("open /dev/net/tun: {}", Errno());
    ifreq r = NamedRequest(config.name);
    // Packets come without the 4-byte protocol prefix but with a virtio header in front, so code
    // that reads or writes them must allow for kVirtioNetHeaderSize bytes.
    r.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd.get(), TUNSETIFF, &r) != 0)
        return failf("create device {}: {}", config.name, Errno());
    int hdr = static_cast<int>(kVirtioNetHeaderSize);
    if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &hdr) != 0)
        return failf("virtio header size: {}", Errno());
    // Lets the kernel pass packets with unfinished checksums and TCP segments not yet split, so a
    // single read can far exceed the MTU.
    const unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd.get(), TUNSETOFFLOAD, offload) != 0)
        return failf("offload: {}", Errno());
    // The kernel writes the final name back into the request: a pattern such as tun%d returns as
    // tun0, so later steps use this and not config.name.
    const std::string name = r.ifr_name;
    if (auto ok = Configure(name, config); !ok) return failWrap("device " + name, ok.error());

    auto dev = std::shared_ptr<LinuxTunDevice>(new LinuxTunDevice());
    dev->name_ = name;
    dev->config_ = config;
    if (config.address6.family == Family::V6) {
        if (auto ok = AddIpv6(name, config); ok) {
            dev->hasIpv6_ = true;
        } else {
            log::Warn("[route-tun] IPv6 on {} unavailable, capturing IPv4 only: {}", name,
                     ok.error().message);
        }
    }
    dev->fd_ = fd.release();
    return dev;
}

}  // namespace tavro::tun

#endif  // __linux__
