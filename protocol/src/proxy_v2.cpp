// PROXY protocol version 2 header.
#include "velmora/protocol/proxy_v2.hpp"

#include <algorithm>
#include <array>

#include "big_endian.hpp"

namespace velmora::protocol {

namespace {

constexpr std::array<std::uint8_t, 12> SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                   0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t VERSION_2_PROXY = 0x21;
constexpr std::uint8_t TCP_OVER_IPV4 = 0x11;
constexpr std::uint8_t TCP_OVER_IPV6 = 0x21;
// Two 4-byte addresses and two 2-byte ports.
constexpr std::uint16_t ADDRESS_BLOCK_V4 = 12;
// Two 16-byte addresses and two 2-byte ports.
constexpr std::uint16_t ADDRESS_BLOCK_V6 = 36;

// The IPv6 form of an address; an IPv4 address becomes ::ffff:a.b.c.d.
asio::ip::address_v6::bytes_type v6_bytes(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

}  // namespace

// Builds the header for one connection: signature, version and family bytes, block length, both
// addresses, then both ports, with source before destination each time.
std::vector<std::uint8_t> encode_proxy_v2_tcp_header(const asio::ip::tcp::endpoint& src,
                                                     const asio::ip::tcp::endpoint& dst) {
  const asio::ip::address src_addr = src.address();
  const asio::ip::address dst_addr = dst.address();
  // The short form needs IPv4 on both sides. If only one side is IPv6, the other is written in
  // mapped form, so both addresses have the same width.
  const bool v4 = src_addr.is_v4() && dst_addr.is_v4();

  std::vector<std::uint8_t> out;
  out.reserve(PROXY_V2_HEADER_LEN_V6);
  // The full size is set here because everything below writes through a raw pointer that cannot
  // grow the vector. The size must equal 12 + 1 + 1 + 2 bytes plus the address block: 28 for IPv4,
  // 52 for IPv6.
  out.resize(v4 ? PROXY_V2_HEADER_LEN_V4 : PROXY_V2_HEADER_LEN_V6);
  std::uint8_t* p = std::copy(SIGNATURE.begin(), SIGNATURE.end(), out.data());
  *p++ = VERSION_2_PROXY;
  if (v4) {
    *p++ = TCP_OVER_IPV4;
    p = detail::write_u16(p, ADDRESS_BLOCK_V4);
    const auto s = src_addr.to_v4().to_bytes();
    const auto d = dst_addr.to_v4().to_bytes();
    p = std::copy(s.begin(), s.end(), p);
    p = std::copy(d.begin(), d.end(), p);
  } else {
    *p++ = TCP_OVER_IPV6;
    p = detail::write_u16(p, ADDRESS_BLOCK_V6);
    const auto s = v6_bytes(src_addr);
    const auto d = v6_bytes(dst_addr);
    p = std::copy(s.begin(), s.end(), p);
    p = std::copy(d.begin(), d.end(), p);
  }
  // Both branches leave `p` just past the destination address, so the ports are written once for
  // either family.
  p = detail::write_u16(p, src.port());
  detail::write_u16(p, dst.port());
  return out;
}

}  // namespace velmora::protocol
