#include "support/descriptors.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::test {

std::size_t open_descriptors(int pid) {
  const std::string dir = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace velmora::test
