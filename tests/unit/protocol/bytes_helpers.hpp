// Byte-building shorthands for the protocol tests' case tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace velmora::protocol::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `size` bytes that start with `head` and continue with `fill`.
inline Bytes padded(Bytes head, std::size_t size, std::uint8_t fill = 0xAB) {
  head.resize(size, fill);
  return head;
}

}  // namespace velmora::protocol::test
