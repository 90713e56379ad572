// Packets as a host's stack writes them into the capture device, byte for byte, with their
// checksums worked out independently of the code under test. Addresses are from the
// documentation ranges (192.0.2.0/24, 198.51.100.0/24, 2001:db8::/32). The fuzz corpus of the
// packet codec holds the same packets as files.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "unit/q9/hex.hpp"

namespace tavro::tun::test {

using q9::test::Hex;

// 192.0.2.10:43210 → 198.51.100.7:443, SYN, seq 0x5c2e1a01, window 64240.
inline const std::vector<std::uint8_t> kSynV4 = Hex(
    "45 00 00 3c 1c 46 40 00 40 06 32 31 c0 00 02 0a c6 33 64 07"  // IPv4, DF, TTL 64, TCP
    "a8 ca 01 bb 5c 2e 1a 01 00 00 00 00 a0 02 fa f0 5d d3 00 00"  // TCP, data offset 10
    "02 04 05 b4 04 02 08 0a 00 01 e2 40 00 00 00 00 01 03 03 07"); // MSS, SACK, TS, NOP, WS 7

// The same flow's first data: IHL 6 (a router-alert option), PSH|ACK, timestamps, "hello".
inline const std::vector<std::uint8_t> kTcpV4Options = Hex(
    "46 00 00 3d 1c 46 40 00 40 06 9d 2b c0 00 02 0a c6 33 64 07 94 04 00 00"
    "a8 ca 01 bb 5c 2e 1a 02 9a 00 00 01 80 18 01 f6 d9 09 00 00"  // data offset 8
    "01 01 08 0a 00 01 e2 45 00 ab cd ef"                          // NOP NOP TS
    "68 65 6c 6c 6f");

// 192.0.2.10:53000 → 198.51.100.53:53, a DNS query for example.com (IP identification 0).
inline const std::vector<std::uint8_t> kUdpV4 = Hex(
    "45 00 00 39 00 00 40 00 40 11 4e 41 c0 00 02 0a c6 33 64 35"
    "cf 08 00 35 00 25 c8 b7"
    "ab cd 01 00 00 01 00 00 00 00 00 00 07 65 78 61 6d 70 6c 65 03 63 6f 6d 00 00 01 00 01");

// 192.0.2.10 → 198.51.100.7, echo request, id 0x1234, seq 1, "abcdefgh".
inline const std::vector<std::uint8_t> kIcmpEchoV4 = Hex(
    "45 00 00 24 1c 46 40 00 40 01 32 4e c0 00 02 0a c6 33 64 07"
    "08 00 54 35 12 34 00 01 61 62 63 64 65 66 67 68");

// [2001:db8::10]:50000 → [2001:db8:1::7]:80, SYN.
inline const std::vector<std::uint8_t> kSynV6 = Hex(
    "60 00 00 00 00 28 06 40"                          // payload 40, next TCP, hop limit 64
    "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 10"
    "20 01 0d b8 00 01 00 00 00 00 00 00 00 00 00 07"
    "c3 50 00 50 01 02 03 04 00 00 00 00 a0 02 fd 20 27 c2 00 00"
    "02 04 05 a0 04 02 08 0a 00 00 00 01 00 00 00 00 01 03 03 07");

// [2001:db8::10]:5353 → [2001:db8:1::7]:4433, "ping" behind three extension headers.
inline const std::vector<std::uint8_t> kUdpV6Ext = Hex(
    "60 00 00 00 00 24 00 40"                          // next: hop-by-hop
    "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 10"
    "20 01 0d b8 00 01 00 00 00 00 00 00 00 00 00 07"
    "3c 00 01 04 00 00 00 00"                          // hop-by-hop, PadN; next: dest. options
    "2b 00 01 04 00 00 00 00"                          // destination options; next: routing
    "11 00 04 00 00 00 00 00"                          // routing, type 4, none left; next: UDP
    "14 e9 11 51 00 0c 9f 41 70 69 6e 67");

// 2001:db8::10 → 2001:db8:1::7, ICMPv6 echo request, id 0x4242, seq 7, "0123456789".
inline const std::vector<std::uint8_t> kIcmpEchoV6 = Hex(
    "60 00 00 00 00 12 3a 40"
    "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 10"
    "20 01 0d b8 00 01 00 00 00 00 00 00 00 00 00 07"
    "80 00 dc d5 42 42 00 07 30 31 32 33 34 35 36 37 38 39");

struct Fixture {
    std::string_view name;
    const std::vector<std::uint8_t>* bytes;
};

inline const std::vector<Fixture> kAllFixtures = {
    {"syn_v4", &kSynV4},         {"tcp_v4_options", &kTcpV4Options}, {"udp_v4", &kUdpV4},
    {"icmp_echo_v4", &kIcmpEchoV4}, {"syn_v6", &kSynV6},             {"udp_v6_ext", &kUdpV6Ext},
    {"icmp_echo_v6", &kIcmpEchoV6},
};

// The ones the NAT rewrites.
inline const std::vector<Fixture> kTcpUdpFixtures = {
    {"syn_v4", &kSynV4}, {"tcp_v4_options", &kTcpV4Options}, {"udp_v4", &kUdpV4},
    {"syn_v6", &kSynV6}, {"udp_v6_ext", &kUdpV6Ext},
};

}  // namespace tavro::tun::test
