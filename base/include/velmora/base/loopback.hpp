// Whether an address is one of this machine's own, reachable from nowhere else.
#pragma once

#include <asio/ip/address.hpp>

namespace velmora {

// 127.0.0.0/8, ::1, or a 127.x address mapped into IPv6 (::ffff:127.0.0.1).
inline bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  return address.is_v6() && address.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

}  // namespace velmora
