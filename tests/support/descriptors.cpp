/*
 * Counts the handles or descriptors a process holds, so a test can compare readings over time.
 * Where there is a /proc, it also maps each of this process's descriptors to its link target, and
 * comparing two such maps names what was opened between them. A process that cannot be inspected
 * counts as 0.
 */
#include "support/descriptors.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdlib>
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
  // GetCurrentProcess returns a pseudo handle, which needs no closing.
  if (pid != 0 && process != nullptr) CloseHandle(process);
  return count;
}

#else

// For pid 0 the count includes the iterator's own descriptor on the directory.
std::size_t open_descriptors(int pid) {
  const std::string dir = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

DescriptorSet open_descriptor_set() {
  DescriptorSet set;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return set;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The descriptor of this listing is gone once the function returns.
    if (fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    set.emplace(fd, n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n)));
  }
  ::closedir(dir);
  return set;
}

std::string descriptors_added(const DescriptorSet& before, const DescriptorSet& now) {
  std::string added;
  for (const auto& [fd, target] : now) {
    auto it = before.find(fd);
    // A reused number counts as added when its target differs: 5 going from socket:[10] to
    // socket:[11] is reported.
    if (it == before.end() || it->second != target) added += std::to_string(fd) + " -> " + target + "\n";
  }
  return added;
}

#endif

}  // namespace velmora::test
