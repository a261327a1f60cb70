// The program's version and the commit it was built from. The version is defined once, as the
// project's version in the top CMakeLists.txt; the build stamps it and the commit in.
#pragma once

#include <string>
#include <string_view>

#include "agent_version.hpp"

namespace velmora::agent {

// The release version: `agent_version` of the Auth frame, the metrics' agent_info label, --version.
inline constexpr std::string_view AGENT_VERSION = VELMORA_AGENT_VERSION;

// The git commit (12 hex digits) the program was built from, with "-modified" when tracked files
// had changes; empty for a build outside a git checkout of the sources.
std::string_view build_commit();

// What --version prints: "velmora-agent 0.1.0", then " (commit ...)" when the commit is known.
std::string version_text(std::string_view program_name, std::string_view commit);

}  // namespace velmora::agent
