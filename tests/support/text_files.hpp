// Reading back the files a test's process wrote (log files, service definitions).
#pragma once

#include <filesystem>
#include <string>

namespace velmora::test {

// The whole file as bytes; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace velmora::test
