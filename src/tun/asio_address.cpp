/*
 * Converts addresses both ways between the packet path's raw bytes and Asio's types, choosing the
 * IPv4 or IPv6 form by family.
 */
#include "tun/asio_address.hpp"

#include <algorithm>

namespace tavro::tun {

namespace asio = boost::asio;

asio::ip::address ToAsio(const IpAddr& a) {
    if (a.family == Family::V4) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(a.bytes.begin(), 4, b.begin());
        return asio::ip::address_v4(b);
    }
    return asio::ip::address_v6(a.bytes);
}

IpAddr FromAsio(const asio::ip::address& a) {
    if (a.is_v4()) return IpAddr::V4(a.to_v4().to_uint());
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return IpAddr::V4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
    }
    auto b = v6.to_bytes();
    return IpAddr::V6(std::span<const std::uint8_t, 16>(b.data(), 16));
}

}  // namespace tavro::tun
