/*
 * Reads a whole file into memory and hands it back only if all of it is valid UTF-8, and converts
 * between filesystem paths and UTF-8 strings.
 */
#include "velmora/base/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "velmora/base/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view NOT_UTF8_MESSAGE = "stream did not contain valid UTF-8";

// Closes the stdio handle when the read ends, whichever way.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
#ifdef _WIN32
  std::unique_ptr<std::FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
#endif
  // errno is read at once, before another library call can overwrite it.
  if (!file) return fail(std::error_code(errno, std::system_category()).message());
  std::string bytes;
  char buffer[16384];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    // A short read means end of file or an error, and only ferror tells which. A file of exactly
    // 16384 bytes takes a second read, which returns 0.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return fail(std::error_code(errno, std::system_category()).message());
      break;
    }
  }
  // Checked after the loop because a character may straddle two chunks.
  if (!is_valid_utf8(bytes)) return fail(std::string(NOT_UTF8_MESSAGE));
  return bytes;
}

std::string path_text(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace velmora
