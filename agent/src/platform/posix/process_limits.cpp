/*
 * Raises or reads the process's soft descriptor limit, and returns free heap memory to the system
 * where glibc is used.
 */
#ifndef _WIN32
#include "platform/process_limits.hpp"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::platform {

namespace {
std::uint64_t as_limit(rlim_t value) {
  return value == RLIM_INFINITY ? UNLIMITED_DESCRIPTORS : static_cast<std::uint64_t>(value);
}
}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  // Zero tells the caller that the limit could not be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    // With soft 1024 and hard 4096 this returns 4096, or 1024 if the system refuses.
    raised.rlim_cur = limit.rlim_max;
    // Some systems refuse an infinite soft limit for descriptors; the old limit then stays.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_limit(limit.rlim_cur);
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return as_limit(limit.rlim_cur);
}

void release_free_memory() {
#if defined(__GLIBC__)
  // Zero keeps no spare space at the top of the heap.
  malloc_trim(0);
#endif
}

}  // namespace velmora::platform
#endif
