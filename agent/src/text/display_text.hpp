// How values are written inside log messages and error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Socket addresses: `socket_address_text`, shared with the local Edge.
#include "velmora/base/address_text.hpp"

namespace velmora::agent {

// A duration as a number and its unit without a blank, in the largest unit that keeps it at or
// above one: "500ms", "1s", "15s", "1.5s", "250us", "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

// "512 B", "1.5 kB", "12.3 MB": decimal units, as network traffic is counted.
std::string byte_count_text(std::uint64_t bytes);

}  // namespace velmora::agent
