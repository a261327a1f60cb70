/*
 * Renders a time point in the local time zone through strftime, in whole seconds; a failed
 * conversion gives an empty string.
 */
#include "velmora/base/local_time.hpp"

#include <ctime>

namespace velmora {

std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
#ifdef _WIN32
  if (localtime_s(&parts, &seconds) != 0) return {};
#else
  if (localtime_r(&seconds, &parts) == nullptr) return {};
#endif
  char buffer[64];
  // The result is 0, hence an empty string, when text and terminator exceed the buffer.
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return std::string(buffer, n);
}

}  // namespace velmora
