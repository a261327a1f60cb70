// What the system's service manager says of the agent's service: `service status` prints it,
// doctor judges it.
#pragma once

#include <string>

namespace velmora::agent {

struct ServiceState {
  enum class Running { Yes, No, Unknown };
  bool installed = false;
  Running running = Running::Unknown;
  std::string text;  // one line, ending in a line break
};

}  // namespace velmora::agent
