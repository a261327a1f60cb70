/*
 * Joins a file name onto the System32 folder; a missing or empty root becomes C:\Windows, so
 * `path.back()` has a character to look at.
 */
#include "platform/desktop.hpp"

namespace velmora::platform {

std::string system_tool_path(std::optional<std::string_view> system_root, std::string_view file) {
  std::string path(system_root && !system_root->empty() ? *system_root : std::string_view("C:\\Windows"));
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += "System32\\";
  path += file;
  return path;
}

}  // namespace velmora::platform
