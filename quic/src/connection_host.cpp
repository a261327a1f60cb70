/*
 * Turns connection IDs of varying length into fixed-size keys with a matching hash, for finding
 * the connection a packet belongs to.
 */
#include "connection_host.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::quic::detail {

CidKey CidKey::of(const std::uint8_t* data, std::size_t length) {
  CidKey key;
  // Longer input is cut, so IDs that differ only beyond NGTCP2_MAX_CIDLEN bytes give equal keys.
  key.len = static_cast<std::uint8_t>(std::min<std::size_t>(length, NGTCP2_MAX_CIDLEN));
  std::memcpy(key.bytes.data(), data, key.len);
  return key;
}

std::size_t CidKeyHash::operator()(const CidKey& key) const noexcept {
  // FNV-1a: IDs are random already, any mixing does.
  std::size_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < key.len; ++i) {
    h = (h ^ key.bytes[i]) * 1099511628211ull;
  }
  return h ^ key.len;
}

}  // namespace velmora::quic::detail
