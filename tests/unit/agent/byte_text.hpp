// Bytes from text, for relay tests that send readable payloads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace velmora::test
