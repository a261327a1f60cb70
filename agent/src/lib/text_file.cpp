/*
 * Reads a whole file and hands it back only when its bytes are well-formed UTF-8; a failed open, a
 * failed read and bad encoding each come back as a failed Result with a message. The path
 * functions go through char8_t strings, so the text is UTF-8 whatever the platform's narrow
 * encoding is.
 */
#include "lib/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace velmora::agent {
namespace {

constexpr std::string_view NOT_UTF8_MESSAGE = "stream did not contain valid UTF-8";

// Closes the stdio handle when the read ends, whichever way.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before the loop below reads its
    // continuation bytes.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, so this overlong form is refused; ED A0 80 gives 0xD800, a surrogate, and is
    // refused too.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
#ifdef _WIN32
  std::unique_ptr<std::FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file) return fail(std::error_code(errno, std::system_category()).message());
  std::string bytes;
  char buffer[16384];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    // A short count means end of file or an error, and only ferror tells them apart. A file of
    // exactly 16384 bytes takes a second read, which returns 0.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return fail(std::error_code(errno, std::system_category()).message());
      break;
    }
  }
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

}  // namespace velmora::agent
