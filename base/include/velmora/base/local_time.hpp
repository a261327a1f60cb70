// Wall-clock times written in the machine's local time zone.
#pragma once

#include <chrono>
#include <string>

namespace velmora {

// `time` in local time, formatted with a strftime pattern such as "%H:%M:%S".
std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern);

}  // namespace velmora
