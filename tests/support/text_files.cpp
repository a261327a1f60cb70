/*
 * Copies a file's stream buffer into a string, in binary mode so line endings survive unchanged.
 */
#include "support/text_files.hpp"

#include <fstream>
#include <sstream>

namespace velmora::test {

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmora::test
