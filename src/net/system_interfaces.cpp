/*
 * Turns the flat list from getifaddrs into one record per interface and supplies the interface
 * source for the platform. The system list can hold several nodes for one interface, one for each
 * address, so nodes are merged by name: each adds its flags and its IP or hardware address to the
 * same record. The result is sorted by interface index.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "net/gateway.hpp"
#include "platform/command_runner.hpp"

#ifdef __linux__
#include <linux/if_packet.h>
#endif
#ifdef __APPLE__
#include <net/if_dl.h>
#endif

namespace tavro::net {

namespace {

// Two digits per byte keep leading zeros: the bytes 10 and 27 give "0a:1b". A length of zero gives
// an empty string.
std::string formatHardware(const unsigned char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format("{}{:02x}", i ? ":" : "", p[i]);
    return out;
}

}  // namespace

Result<std::vector<SystemInterface>> listSystemInterfaces() {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return fail(std::string("getifaddrs: ") + std::strerror(errno));
    std::vector<SystemInterface> out;
    // Holds positions in out, not pointers, because push_back may move the records.
    std::map<std::string, size_t> byName;
    auto entry = [&](const ifaddrs* a) -> SystemInterface& {
        // out.size() is the position a new record is about to take, and a known name keeps its old
        // one. For the nodes eth0, lo, eth0 the positions are 0, 1 and 0 again.
        auto [it, fresh] = byName.try_emplace(a->ifa_name, out.size());
        if (fresh) {
            SystemInterface i;
            i.name = a->ifa_name;
            // if_nametoindex gives 0 when the name no longer exists, so an interface removed
            // meanwhile sorts first.
            i.index = static_cast<int>(if_nametoindex(a->ifa_name));
            out.push_back(std::move(i));
        }
        auto& i = out[it->second];
        i.up = i.up || (a->ifa_flags & IFF_UP);
        i.running = i.running || (a->ifa_flags & IFF_RUNNING);
        return i;
    };
    for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
        auto& iface = entry(a);
        // The record is made before this check, so an interface without an address is still listed
        // with its flags.
        if (a->ifa_addr == nullptr) continue;
        switch (a->ifa_addr->sa_family) {
            case AF_INET: {
                sockaddr_in sin;
                // Copied out because the generic sockaddr pointer promises neither the type nor
                // the alignment of sockaddr_in.
                std::memcpy(&sin, a->ifa_addr, sizeof sin);
                boost::asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sin.sin_addr, 4);
                iface.addresses.emplace_back(boost::asio::ip::address_v4(b));
                break;
            }
            case AF_INET6: {
                sockaddr_in6 sin6;
                std::memcpy(&sin6, a->ifa_addr, sizeof sin6);
                boost::asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6.sin6_addr, 16);
                // The scope id is kept because a link-local address is only meaningful together
                // with its interface.
                iface.addresses.emplace_back(boost::asio::ip::address_v6(b, sin6.sin6_scope_id));
                break;
            }
#ifdef __linux__
            case AF_PACKET: {
                sockaddr_ll ll;
                std::memcpy(&ll, a->ifa_addr, sizeof ll);
                if (ll.sll_halen > 0)
                    iface.hardwareAddr = formatHardware(ll.sll_addr, ll.sll_halen);
                break;
            }
#endif
#ifdef __APPLE__
            case AF_LINK: {
                // Read in place, unlike the cases above: the address follows the interface name in
                // a record of variable length, and a copy of the fixed struct could cut it off.
                auto* dl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
                if (dl->sdl_alen > 0) {
                    iface.hardwareAddr = formatHardware(
                        reinterpret_cast<const unsigned char*>(LLADDR(dl)), dl->sdl_alen);
                }
                break;
            }
#endif
            default:
                break;
        }
    }
    freeifaddrs(head);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& x, const auto& y) { return x.index < y.index; });
    return out;
}

InterfaceSource& DefaultInterfaceSource() {
#ifdef __APPLE__
    // The runner is obtained before the source is complete, so at exit it is destroyed after the
    // source that was given it.
    static DarwinInterfaceSource source(platform::DefaultCommandRunner());
#else
    static LinuxInterfaceSource source;
#endif
    return source;
}

}  // namespace tavro::net
