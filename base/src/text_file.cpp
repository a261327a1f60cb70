#include "velmora/base/text_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "velmora/base/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view NOT_UTF8_MESSAGE = "stream did not contain valid UTF-8";
constexpr std::string_view NOT_REGULAR = "it is {}, not a regular file";
constexpr std::string_view TOO_LARGE = "it is larger than {} MiB";

Error too_large() { return Error(fmt::format(TOO_LARGE, MAX_SMALL_FILE_BYTES / (1024 * 1024))); }

#ifdef _WIN32
using FileStat = struct _stat64;
int stat_of(int fd, FileStat& st) { return _fstat64(fd, &st); }
int open_for_reading(const std::filesystem::path& path) {
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) return -1;
  return fd;
}
int read_some(int fd, char* into, std::size_t size) { return _read(fd, into, static_cast<unsigned>(size)); }
void close_file(int fd) { _close(fd); }
// What a path that is not a regular file names, for the message.
std::string_view kind_of(const FileStat& st) {
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) return "a directory";
  if ((st.st_mode & _S_IFMT) == _S_IFCHR) return "a character device";
  if ((st.st_mode & _S_IFMT) == _S_IFIFO) return "a pipe";
  return "not a file";
}
bool is_regular(const FileStat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
#else
using FileStat = struct stat;
int stat_of(int fd, FileStat& st) { return ::fstat(fd, &st); }
// Non-blocking, so that opening a FIFO does not wait for a writer: it is looked at and refused.
int open_for_reading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}
int read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}
void close_file(int fd) { ::close(fd); }
std::string_view kind_of(const FileStat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a file";
}
bool is_regular(const FileStat& st) { return S_ISREG(st.st_mode); }
#endif

// Closes the descriptor when the read ends, whichever way.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) close_file(fd);
  }
};

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path) {
  OpenFile file{open_for_reading(path)};
  if (file.fd < 0) return fail(errno_error(errno));
  // Judged on the open descriptor, so the file cannot be swapped between the look and the read.
  FileStat st{};
  if (stat_of(file.fd, st) != 0) return fail(errno_error(errno));
  if (!is_regular(st)) return fail(fmt::format(NOT_REGULAR, kind_of(st)));
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > MAX_SMALL_FILE_BYTES) return fail(too_large());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  // A file that grows while it is read is cut off at the limit all the same.
  for (;;) {
    const int n = read_some(file.fd, buffer, sizeof buffer);
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_SMALL_FILE_BYTES) return fail(too_large());
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_small_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail(std::string(NOT_UTF8_MESSAGE));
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
