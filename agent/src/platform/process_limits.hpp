// What the program asks of the operating system about its own resources: how many descriptors it
// may open, and giving freed heap memory back.
#pragma once

#include <cstdint>

namespace velmora::platform {

// A descriptor limit that means "no limit the program needs to respect" (Windows sockets).
inline constexpr std::uint64_t UNLIMITED_DESCRIPTORS = UINT64_MAX;

// Raises the soft limit on open descriptors to the hard limit (a UDP flow and a TCP player each
// take one) and gives the soft limit now in force.
std::uint64_t raise_descriptor_limit();
// The soft limit on open descriptors now in force.
std::uint64_t descriptor_limit();

// Asks the allocator to give memory it holds but no longer uses back to the system, after a burst
// of large buffers (a big tunnel list) that would otherwise stay in the process for good.
void release_free_memory();

}  // namespace velmora::platform
