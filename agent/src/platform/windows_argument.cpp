#include "platform/program.hpp"

namespace velmora::platform {

std::string windows_argument(std::string_view text) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote every backslash is doubled, or it would escape the quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace velmora::platform
