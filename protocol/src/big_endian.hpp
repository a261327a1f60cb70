// Network-order integer reads and writes for the binary codecs.
#pragma once

#include <cstdint>

namespace velmora::protocol::detail {

// Converts 16- and 32-bit unsigned integers to and from big-endian bytes at a raw pointer. Bounds
// are not checked here, so the caller must have 2 or 4 bytes there; the writers return the
// position just after their bytes, so that calls can be chained.
inline std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

inline std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint8_t* write_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
  return p + 2;
}

inline std::uint8_t* write_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
  return p + 4;
}

}  // namespace velmora::protocol::detail
