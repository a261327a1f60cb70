// Whole-file reads of small files (saved configuration, CA certificates). Every file the agent
// reads goes through here: only a regular file is read, and only up to MAX_SMALL_FILE_BYTES, so a
// path that names a device, a FIFO or a huge file fails at once with a reason instead of
// blocking or filling the memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora {

// The largest file read_small_file and read_utf8_file accept: far above any configuration or
// CA bundle.
inline constexpr std::size_t MAX_SMALL_FILE_BYTES = 1024 * 1024;

// Reads the whole file's bytes. Fails with the operating system's message, with "it is a FIFO
// (named pipe), not a regular file" (a directory, a character device ... likewise) or with "it is
// larger than 1 MiB" when it is (or grows) past MAX_SMALL_FILE_BYTES. The message does not repeat
// the path: callers name the file in their context.
Result<std::string> read_small_file(const std::filesystem::path& path);

// read_small_file, then fails with "stream did not contain valid UTF-8" when the bytes are not
// UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// A path as shown in messages, in UTF-8.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text (environment values, JSON), independent of the system's code page.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace velmora
