#include "support/descriptors.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::test {

#ifdef _WIN32

// Windows has handles where POSIX has descriptors; a socket is one of them.
std::size_t open_descriptors(int pid) {
  HANDLE process = pid == 0 ? GetCurrentProcess() : OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  DWORD count = 0;
  if (process != nullptr) GetProcessHandleCount(process, &count);
  if (pid != 0 && process != nullptr) CloseHandle(process);
  return count;
}

#else

std::size_t open_descriptors(int pid) {
  const std::string dir = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

#endif

}  // namespace velmora::test
