/*
 * Formats the version line; an empty commit takes its own branch, so no empty parentheses appear.
 */
#include "version/version.hpp"

#include <fmt/format.h>

namespace velmora::agent {

std::string version_text(std::string_view program_name, std::string_view commit) {
  if (commit.empty()) return fmt::format("{} {}", program_name, AGENT_VERSION);
  return fmt::format("{} {} (commit {})", program_name, AGENT_VERSION, commit);
}

}  // namespace velmora::agent
