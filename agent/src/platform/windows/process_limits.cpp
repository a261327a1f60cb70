#ifdef _WIN32
#include "platform/process_limits.hpp"

#include <malloc.h>

namespace velmora::platform {

// Windows sockets are handles without a per-process descriptor limit to raise.
std::uint64_t raise_descriptor_limit() { return UNLIMITED_DESCRIPTORS; }
std::uint64_t descriptor_limit() { return UNLIMITED_DESCRIPTORS; }

void release_free_memory() { _heapmin(); }

}  // namespace velmora::platform
#endif
