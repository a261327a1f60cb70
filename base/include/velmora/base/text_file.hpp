// Whole-file reads of small UTF-8 text files (saved configuration, CA certificates).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora {

// Reads the whole file. Fails with the operating system's message, or with "stream did not
// contain valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// A path as shown in messages, in UTF-8.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text (environment values, JSON), independent of the system's code page.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace velmora
